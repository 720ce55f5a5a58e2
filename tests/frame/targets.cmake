# Test plug-ins for the factory: each folder under plugins/ in the build tree
# is a home directory holding libraries as the agent's home holds them.
set(ZX_FRAME_PLUGIN_SRC ${CMAKE_CURRENT_LIST_DIR}/plugins/TestPluginInfo.cpp)
set(ZX_FRAME_PLUGIN_ROOT ${CMAKE_BINARY_DIR}/tests/frame/plugins)

function(zx_frame_plugin target vendor mode folder)
  add_library(${target} SHARED ${ZX_FRAME_PLUGIN_SRC})
  target_compile_definitions(${target} PRIVATE ZX_PLUGIN_VENDOR=${vendor} ZX_PLUGIN_MODE=${mode})
  target_link_libraries(${target} PRIVATE zxvminfo_static)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ZX${vendor}Info
                        LIBRARY_OUTPUT_DIRECTORY ${ZX_FRAME_PLUGIN_ROOT}/${folder})
  add_dependencies(${ZX_TEST_TARGET} ${target})
endfunction()

foreach(vendor Amazon Azure Rhev Nutanix OracleVM FusionCompute OpenStack Docker OracleCloud GoogleCloud
               AliCloud K8s OpenShift)
  zx_frame_plugin(zxtestplugin_ok_${vendor} ${vendor} 1 ok)
endforeach()
zx_frame_plugin(zxtestplugin_fail_Amazon Amazon 2 fail)
zx_frame_plugin(zxtestplugin_noobject_Amazon Amazon 3 noobject)
zx_frame_plugin(zxtestplugin_noentry_Amazon Amazon 4 noentry)
target_compile_definitions(${ZX_TEST_TARGET} PRIVATE ZX_FRAME_PLUGIN_ROOT="${ZX_FRAME_PLUGIN_ROOT}")
# The export test opens the shared library itself.
add_dependencies(${ZX_TEST_TARGET} ZXVMInfo)
