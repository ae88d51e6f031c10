#include "Run.h"

int main(int argc, char** argv) {
    return quorbel::run(quorbel::default_startup(argc, argv, quorbel::make_platform_backend));
}
