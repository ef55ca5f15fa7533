// Files of the application's caches, shown in the page through the asset protocol. The native
// side serves "asset://localhost/<percent-encoded absolute path>" for files below the local data
// folder's "caches" and refuses everything else.
export function asset_url(absolutePath: string): string {
  return 'asset://localhost/' + encodeURIComponent(absolutePath)
}
