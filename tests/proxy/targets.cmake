# The export test opens the shared library itself.
add_dependencies(${ZX_TEST_TARGET} ZXVMInfo)
