// The component kit's parts the layout shows only now and then: the scan ring's tooltip and the
// short messages. A chunk of their own (see late_parts.ts).
export { ElMessage, ElTooltip } from 'element-plus'
