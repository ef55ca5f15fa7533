// Page scripts the program's scan test and the scan benchmark run in the real program.

// In the settings screen: enters the chat-completion key and presses the local folder's
// "选择", which opens the native folder chooser (answer it with "answer_dialog").
export const KEY_AND_CHOOSE_LOCAL = (key: string) => `
  const input = document.querySelector('input[data-role=chat-completion-key]')
  input.value = ${JSON.stringify(key)}
  input.dispatchEvent(new Event('input'))
  input.dispatchEvent(new Event('change'))
  document.querySelector('[data-role=choose-local]').click()
  return true`
