// Runs reads of which only the latest asked for may show: a result that arrives after a newer
// read was started is dropped, so a slow search for an old keyword cannot replace the new one.
export class Latest {
  private m_asked = 0

  run<T>(read: () => Promise<T>, show: (value: T) => void): Promise<void> {
    const mine = ++this.m_asked
    return read().then(
      (value) => {
        if (mine === this.m_asked) show(value)
      },
      () => {
        // A failed read leaves the list and its count as they were.
      },
    )
  }
}
