// Puts each source's scanner behind the hooks the header's rescan and the settings screen
// start (shell/layout/scan.ts). Called once at start-up, before the mount.
//
// A source registers here with one line, e.g.
//   target.aliyun = (auth, selected) => void new AliyunScanner(selected).start()
// where the scanner follows the contract of ./scanner.ts.
import { scanners, type Scanners } from '../shell/layout/scan'
import { AliyunScanner, BaiduScanner } from './drives/scanners'
import { LocalScanner } from './local/local_scanner'

export function install_source_scanners(target: Scanners = scanners): void {
  target.aliyun = (_auth, selected) => void new AliyunScanner(selected).start()
  target.baidu = (_auth, selected) => void new BaiduScanner(selected).start()
  target.local = (folder) => void new LocalScanner({ localFolder: folder }).start()
}
