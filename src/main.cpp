#include "app/Run.h"

int main(int argc, char** argv) { return quorbel::run(argc, argv); }
