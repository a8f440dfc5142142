// The module's exported entry points (Load, Unload, Open, Close, Read, Write,
// IOCTL) live here; see exports.map for the list the linker lets out.
