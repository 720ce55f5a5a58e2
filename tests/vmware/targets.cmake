# The snapshot-state file builder of the configuration-file tests.
target_sources(${ZX_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vmware/config/ConfigTestUtil.cpp)
# The streaming mount's disk loop connects through the disk kit stand-in.
zx_use_vddk_standin(${ZX_TEST_TARGET})
# The end-to-end restore test needs the disk layer and the restore
# connection; it joins the program once both are in the build.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/vmware/RestoreEndToEnd_test.cpp PROPERTIES HEADER_FILE_ONLY TRUE)
