// The update prompt at start: asks the native side for a newer version once the page is shown.
export function startUpdatePrompt() {}
