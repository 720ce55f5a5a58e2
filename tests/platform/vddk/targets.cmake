# The stand-in kit's libraries are laid out by the tests from the build tree.
zx_use_vddk_standin(${ZX_TEST_TARGET})
