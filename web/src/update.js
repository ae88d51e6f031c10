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
    const { rid, version } = update;
    // The native side words the question (a critical release, the size on a metered connection) and says when
    // this copy cannot install the update at all; then the update is only announced.
    const question =
      update.question !== null && typeof update.question === "object"
        ? update.question
        : { title: "Update Available", message: `Update ${version} is available. Install now?`, ask: true };
    if (question.ask === false) {
      await callCommand("plugin:dialog|message", {
        message: question.message,
        title: question.title,
        kind: "warning",
      });
      return;
    }

    const install = await callCommand("plugin:dialog|confirm", {
      message: question.message,
      title: question.title,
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
