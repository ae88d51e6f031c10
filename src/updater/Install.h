// Installing a verified update archive over the application bundle.
#pragma once

#include "app/Result.h"
#include "updater/Bundle.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace quorbel::updater {

// Runs a shell command with administrator rights and waits for it.
using Elevate = std::function<Result<>(const std::string& shell_command)>;

struct InstallOptions {
    // Tests turn the atomic exchange off to reach the two-step swap.
    bool atomic_exchange = true;
    // Tests: runs in the two-step swap right after the old bundle has been moved aside.
    std::function<void()> after_move_aside;
};

// Replaces only a release bundle of this application (check_release_bundle), and fails before touching anything
// otherwise. Unpacks the archive beside the bundle (in the system temp folder when the bundle's folder is not
// writable) and swaps it in, asking for administrator rights through `elevate` when the bundle's folder may not be
// written. If anything fails once the old bundle has been moved aside, it is moved back.
Result<> install_update(const BundleTarget&, std::span<const uint8_t> archive, const Elevate& elevate,
                        const InstallOptions& = {});

// Single-quotes `text` for /bin/sh so that every character is taken literally.
std::string shell_quote(std::string_view text);

// The privileged command that swaps `extracted` in at `bundle`, keeping the old bundle at `aside` until the new
// one is in place and putting it back otherwise.
std::string swap_command(const std::string& bundle, const std::string& extracted, const std::string& aside);

} // namespace quorbel::updater
