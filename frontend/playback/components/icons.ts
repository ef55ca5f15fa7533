// The player's symbols (MingCute drawings), drawn in the text colour through a CSS mask.
import next from 'mingcute_icon/svg/media/skip_forward_fill.svg'
import previous from 'mingcute_icon/svg/media/skip_previous_fill.svg'
import play from 'mingcute_icon/svg/media/play_fill.svg'
import pause from 'mingcute_icon/svg/media/pause_fill.svg'
import liked from 'mingcute_icon/svg/shape/heart_fill.svg'
import like from 'mingcute_icon/svg/shape/heart_line.svg'
import volume from 'mingcute_icon/svg/media/volume_line.svg'
import muted from 'mingcute_icon/svg/media/volume_off_line.svg'
import repeat from 'mingcute_icon/svg/media/repeat_line.svg'
import repeatOne from 'mingcute_icon/svg/media/repeat_one_line.svg'
import shuffle from 'mingcute_icon/svg/media/shuffle_line.svg'
import radar from 'mingcute_icon/svg/device/radar_line.svg'
import playlist from 'mingcute_icon/svg/media/playlist_line.svg'
import down from 'mingcute_icon/svg/arrow/down_line.svg'
import type { PlayMode } from '../stores'

export const icons = { next, previous, play, pause, liked, like, volume, muted, playlist, down }

export const modeIcons: Record<PlayMode, string> = {
  LIST_LOOP: repeat,
  SINGLE_LOOP: repeatOne,
  SHUFFLE: shuffle,
  RADIO: radar,
}
