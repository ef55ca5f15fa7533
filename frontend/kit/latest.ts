// Runs reads of which only the latest asked for may show: a result that arrives after a newer
// read was started is dropped, so a slow search for an old keyword cannot replace the new one.
export class Latest {
  private m_asked = 0

  // Starts a read; the answer is true while no later read has been started.
  start(): () => boolean {
    const mine = ++this.m_asked
    return () => mine === this.m_asked
  }

  run<T>(read: () => Promise<T>, show: (value: T) => void): Promise<void> {
    const current = this.start()
    return read().then(
      (value) => {
        if (current()) show(value)
      },
      () => {
        // A failed read leaves the list and its count as they were.
      },
    )
  }
}
