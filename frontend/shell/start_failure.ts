// The main window's screen for a start that failed: the message and a button that ends the
// program. Plain DOM, as no part of the application has been mounted; the window has no frame of
// its own, so the button is the way out even without the error dialog.
export function show_start_failure(message: string, quit: () => void): void {
  const screen = document.createElement('section')
  screen.dataset.role = 'start-failure'
  screen.style.cssText =
    'box-sizing:border-box;height:100vh;padding:48px;overflow:auto;background:#1e1e22;color:#eee;' +
    'font:14px/1.6 sans-serif'
  const text = document.createElement('p')
  text.style.cssText = 'white-space:pre-wrap;user-select:text;margin:0 0 24px'
  text.textContent = message
  const button = document.createElement('button')
  button.textContent = '退出'
  button.style.cssText = 'padding:6px 24px;font:inherit'
  button.addEventListener('click', quit)
  screen.append(text, button)
  ;(document.getElementById('app') ?? document.body).replaceChildren(screen)
}
