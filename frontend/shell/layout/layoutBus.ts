// Events between the layout and the parts drawn inside it: "showLyric" (the player bar's and
// the lyric overlay's) toggles the overlay.
type Handler = () => void

const handlers = new Map<string, Set<Handler>>()

export const layoutBus = {
  on(name: 'showLyric', handler: Handler): void {
    if (!handlers.has(name)) handlers.set(name, new Set())
    handlers.get(name)!.add(handler)
  },
  off(name: 'showLyric', handler: Handler): void {
    handlers.get(name)?.delete(handler)
  },
  emit(name: 'showLyric'): void {
    for (const handler of [...(handlers.get(name) ?? [])]) handler()
  },
}

// The audio manager's playAudios, installed when playback arrives.
export const playerHooks: { playAudios: (audios: unknown[]) => void } = {
  playAudios: () => {},
}
