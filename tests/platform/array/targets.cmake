# The array's tests drive the simulated vCenter's bridge, whose objects in
# the platform archive refer back to the library's shared records: the two
# archives are searched as one group.
target_link_libraries(${ZX_TEST_TARGET} PRIVATE "$<LINK_GROUP:RESCAN,zxvminfo_static,zxplatform>")
