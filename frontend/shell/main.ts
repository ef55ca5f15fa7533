// The main page's first part: its style sheets (linked from the page itself, so they load beside
// the script) and the library's early open. The rest of the script is its own part: the storage
// creates or opens the library's database while that part is fetched and parsed, which on a
// first start is most of what the storage has to do before the first screen.
import './styles/page'
import './early_database'

void import('./main_window').catch((error: unknown) => {
  // Without its script the page cannot start; the splash stays up.
  console.error('启动失败：' + String(error))
})
