// The audio cache's size text and its clearing. The cache is the folder "caches" under the
// application's local data directory; only its "audios" folder is cleared.
import { join_path, type FileSystem } from '../../host/fs'

const MB = 1_048_576
const GB = 1_073_741_824

// Two decimals at most, no trailing zeros: 1.5 MB, 2 GB.
export function size_text(bytes: number): string {
  if (bytes <= GB) return `${Number((bytes / MB).toFixed(2))} MB`
  return `${Number((bytes / GB).toFixed(2))} GB`
}

export async function cache_folder(fs: FileSystem): Promise<string> {
  return join_path(await fs.appLocalDataDir(), 'caches')
}

// The new size text, or null when there is no cache folder (the text then stays).
export async function cache_size_text(fs: FileSystem): Promise<string | null> {
  const folder = await cache_folder(fs)
  if (!(await fs.exists(folder))) return null
  return size_text(await fs.size(folder))
}

export async function clear_audio_cache(fs: FileSystem): Promise<void> {
  const audios = join_path(await cache_folder(fs), 'audios')
  if (await fs.exists(audios)) await fs.remove(audios, { recursive: true })
}
