// Errors the library drops on purpose (a close or a cache write that fails) go to the debug log
// the start-up configures; before that they go nowhere.
let debug_log: ((message: string) => void) | null = null;

export function configureLibraryLog(debug: ((message: string) => void) | null): void {
  debug_log = debug;
}

// The handler for an error dropped on purpose: a debug line, the phrase with the error appended.
export function dropped(phrase: string): (error: unknown) => void {
  return (error) => debug_log?.(phrase + (error instanceof Error ? error.message : String(error)));
}
