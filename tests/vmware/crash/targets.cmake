# The agent's processes read and write disks through the disk kit stand-in.
zx_use_vddk_standin(${ZX_TEST_TARGET})

