// Glue for a view read from the library by one route value: the reads run when the view is set
// up, when the value changes and on "dbChange" (an account change: the same value now names
// another database's records). The listener goes when the view's scope ends.
import { onScopeDispose, watch } from 'vue'
import { appBus } from '../../library-db'
import { Latest } from '../../kit/latest'

// `load` starts the reads for `value`; `current` stays true until a later load starts, so the
// answers of a superseded load are dropped.
export function use_reload<S>(source: () => S, load: (value: S, current: () => boolean) => void): void {
  const latest = new Latest()
  const run = () => load(source(), latest.start())
  watch(source, run, { immediate: true })
  appBus.on('dbChange', run)
  onScopeDispose(() => appBus.off('dbChange', run))
}
