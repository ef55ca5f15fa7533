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

// What the library views ask of playback, installed by its start-up plugin: `playAudios` plays
// a list as the new queue; `remove` takes the song with that id out of the queue (if queued).
export const playerHooks: { playAudios: (audios: unknown[]) => void; remove: (id: string) => void } = {
  playAudios: () => {},
  remove: () => {},
}
