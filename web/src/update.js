// The update prompt at start: asks the native side once per page load whether a newer version is published and,
// with the user's consent, installs it and restarts. Every failure ends the sequence with one console line.
export async function startUpdatePrompt() {
  const { callCommand, Channel } = window.quorbel;
  try {
    const update = await callCommand("plugin:updater|check", {});
    if (update === null) return;
    // The native side is downloading this update already and installs it as the application quits (the
    // installOnQuit setting): nothing to ask.
    if (update.installOnQuit === true) return;
    const { rid, version, rawJson } = update;
    // A release its publisher marks critical reaches every copy at once; the question says why it matters.
    const critical = rawJson !== null && typeof rawJson === "object" && rawJson.critical === true;

    const install = await callCommand("plugin:dialog|confirm", {
      message: critical
        ? `Update ${version} is an important update. Install now?`
        : `Update ${version} is available. Install now?`,
      title: critical ? "Important Update" : "Update Available",
      okButtonLabel: "Yes",
      cancelButtonLabel: "Later",
    });
    if (!install) return;

    // Progress reports arrive on the channel and are dropped: the page shows none.
    const onEvent = new Channel(() => {});
    await callCommand("plugin:updater|download_and_install", { onEvent, rid });
    await callCommand("plugin:process|restart", {});
  } catch (error) {
    console.error("Updater error:", error);
  }
}
