// The component kit's parts the layout shows only now and then: the scan ring's tooltip, the
// player bar's volume pop-up and the short messages. A chunk of their own (see late_parts.ts).
export { ElMessage, ElPopover, ElSlider, ElTooltip } from 'element-plus'
