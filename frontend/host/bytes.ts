// Bytes as they cross the bridge: one Base64 text (the standard alphabet, padded), as the native
// side reads and writes it.

export function base64_to_bytes(text: string): Uint8Array {
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

// fromCharCode takes its characters as arguments: a bounded run at a time stays below the
// engine's limit on arguments.
const RUN = 0x8000

export function bytes_to_base64(bytes: Uint8Array): string {
  const runs: string[] = []
  for (let at = 0; at < bytes.length; at += RUN) runs.push(String.fromCharCode(...bytes.subarray(at, at + RUN)))
  return btoa(runs.join(''))
}
