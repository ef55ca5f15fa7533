// The page's style sheets: the component kit's, its dark theme, the animations, the themes and
// the icon font.
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import 'animate.css'
import './theme.css'
import './icons.css'
