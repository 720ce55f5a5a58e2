# The loading tests lay the disk kit stand-in out from the build tree.
zx_use_vddk_standin(${ZX_TEST_TARGET})
