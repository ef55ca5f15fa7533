// Puts each source's scanner behind the hooks the header's rescan and the settings screen
// start (shell/layout/scan.ts). Called once at start-up, before the mount.
//
// A source registers here with one line, e.g.
//   target.aliyun = (auth, selected) => void new AliyunScanner(selected).start()
// where the scanner follows the contract of ./scanner.ts.
//
// The scanners and the scrape pipeline behind them are not needed to show the first screen, so
// each arrives as a chunk of its own with the first scan that uses it.
export interface Scanners {
  aliyun?: (auth: unknown, selected: unknown) => void
  baidu?: (auth: unknown, selected: unknown) => void
  local?: (folder: string) => void
}

export function install_source_scanners(target: Scanners): void {
  target.aliyun = (_auth, selected) =>
    void import('./drives/scanners').then(({ AliyunScanner }) => new AliyunScanner(selected).start())
  target.baidu = (_auth, selected) =>
    void import('./drives/scanners').then(({ BaiduScanner }) => new BaiduScanner(selected).start())
  target.local = (folder) =>
    void import('./local/local_scanner').then(({ LocalScanner }) => new LocalScanner({ localFolder: folder }).start())
}
