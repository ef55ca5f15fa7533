// Evaluated before the rest of the page's script: asks the browser's storage for the list of
// databases, which makes it set up this page's storage while the script is still being
// evaluated, so that the library's first open does not wait for that set-up. Nothing is read
// from the answer.
globalThis.indexedDB?.databases?.().catch(() => {})
