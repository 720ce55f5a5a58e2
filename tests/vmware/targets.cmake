# The snapshot-state file builder of the configuration-file tests.
target_sources(${ZX_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vmware/config/ConfigTestUtil.cpp)
# The streaming mount's disk loop connects through the disk kit stand-in.
zx_use_vddk_standin(${ZX_TEST_TARGET})
# Every test starts with an empty datastore cache.
target_sources(${ZX_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vmware/FreshDatastoreCache.cpp)
