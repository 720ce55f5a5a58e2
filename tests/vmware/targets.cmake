# The snapshot-state file builder of the configuration-file tests.
target_sources(${ZX_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vmware/config/ConfigTestUtil.cpp)
