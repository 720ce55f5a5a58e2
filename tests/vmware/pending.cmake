# Tests of this folder that wait for the disk layer's open, information and
# transfer calls; they join the test program once those are built.
set(ZX_PENDING_TESTS RestoreSlotsEndToEnd_test.cpp)
