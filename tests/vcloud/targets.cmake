# The end-to-end test reads and writes disks through the disk kit stand-in.
zx_use_vddk_standin(${ZX_TEST_TARGET})
