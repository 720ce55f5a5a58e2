# The snapshot-state file builder of the configuration-file tests.
target_sources(${ZX_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vmware/config/ConfigTestUtil.cpp)
# The streaming mount's disk loop connects through the disk kit stand-in.
zx_use_vddk_standin(${ZX_TEST_TARGET})
# Every test starts with an empty datastore cache.
target_sources(${ZX_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vmware/FreshDatastoreCache.cpp)
# The sibling clean-up library of a restore's snapshot unmount, as a recorder
# of its calls; tests copy it into an agent home folder of their own.
add_library(zxtest_remote_cleanup SHARED ${CMAKE_SOURCE_DIR}/tests/vmware/sibling/VMRemoteCleanupRecorder.cpp)
target_include_directories(zxtest_remote_cleanup PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(zxtest_remote_cleanup PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(zxtest_remote_cleanup PROPERTIES OUTPUT_NAME VMRemoteCleanup PREFIX "" SUFFIX ".dll"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/vmware/sibling)
add_dependencies(${ZX_TEST_TARGET} zxtest_remote_cleanup)
