# Tests of this folder that wait for the disk layer's open, information and
# transfer calls; they join the test program once those are built (the
# program then also needs zx_use_vddk_standin in targets.cmake, as
# tests/disk has it, for the disk kit stand-in).
set(ZX_PENDING_TESTS RestoreSlotsEndToEnd_test.cpp)
