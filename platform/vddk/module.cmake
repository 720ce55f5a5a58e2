# Stand-in of the disk kit: libvixDiskLib.so and libvixMntapi.so, built in
# variants (a full one and one lacking chosen exports) under
# <build>/platform/vddk/<variant>/, plus zxvddk_client, the test and demo side
# (control client, layout helper, feeding from a simulated world).
set(ZX_VDDK_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZX_VDDK_OUT ${CMAKE_BINARY_DIR}/platform/vddk)

add_library(zxvddk_kit_obj OBJECT
  ${ZX_VDDK_DIR}/KitState.cpp ${ZX_VDDK_DIR}/KitAsync.cpp ${ZX_VDDK_DIR}/KitDiskLib.cpp
  ${ZX_VDDK_DIR}/KitDisks.cpp ${ZX_VDDK_DIR}/KitMount.cpp ${ZX_VDDK_DIR}/KitControl.cpp)
target_include_directories(zxvddk_kit_obj PRIVATE ${CMAKE_SOURCE_DIR})

# Exports each variant leaves out; the tests read the same lists.
set(ZX_VDDK_VARIANTS full partial)
set(ZX_VDDK_OMIT_full "")
set(ZX_VDDK_OMIT_partial VixDiskLib_QueryAllocatedBlocks VixDiskLib_Wait VixDiskLib_ListTransportModes
    VixDiskLib_FreeErrorText VixDiskLib_FreeConnectParams VixMntapi_Init VixMntapi_Exit)

set(ZX_VDDK_LIB_TARGETS)
foreach(variant ${ZX_VDDK_VARIANTS})
  # An exact name under local: wins over the global patterns.
  set(script ${ZX_VDDK_OUT}/${variant}.map)
  string(REPLACE ";" "; " hidden "${ZX_VDDK_OMIT_${variant}}")
  if(hidden)
    set(hidden "${hidden};")
  endif()
  file(WRITE ${script}.in "{\n  global: VixDiskLib_*; VixMntapi_*; ZxVddkSim_*;\n  local: *; ${hidden}\n};\n")
  configure_file(${script}.in ${script} COPYONLY)

  add_library(zxvddk_disklib_${variant} SHARED $<TARGET_OBJECTS:zxvddk_kit_obj>)
  target_link_libraries(zxvddk_disklib_${variant} PRIVATE zxvdisk Threads::Threads)
  add_library(zxvddk_mntapi_${variant} SHARED ${ZX_VDDK_DIR}/MntapiShim.cpp)
  target_include_directories(zxvddk_mntapi_${variant} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(zxvddk_mntapi_${variant} PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(zxvddk_disklib_${variant} PROPERTIES OUTPUT_NAME vixDiskLib)
  set_target_properties(zxvddk_mntapi_${variant} PROPERTIES OUTPUT_NAME vixMntapi)
  foreach(lib zxvddk_disklib_${variant} zxvddk_mntapi_${variant})
    set_target_properties(${lib} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZX_VDDK_OUT}/${variant}
                          LINK_DEPENDS ${script})
    # Never unloaded, as the library treats the kit: its threads stay valid.
    target_link_options(${lib} PRIVATE -Wl,--version-script=${script} -Wl,-z,nodelete ${ZX_NO_UNDEFINED})
    list(APPEND ZX_VDDK_LIB_TARGETS ${lib})
  endforeach()
endforeach()

string(REPLACE ";" "," ZX_VDDK_OMIT_partial_TEXT "${ZX_VDDK_OMIT_partial}")
file(GLOB ZX_VDDK_CLIENT_SRC CONFIGURE_DEPENDS ${ZX_VDDK_DIR}/client/*.cpp)
add_library(zxvddk_client STATIC ${ZX_VDDK_CLIENT_SRC})
target_include_directories(zxvddk_client PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zxvddk_client PUBLIC zxplatform ${CMAKE_DL_LIBS})
target_compile_definitions(zxvddk_client PRIVATE ZX_VDDK_BUILD_DIR="${ZX_VDDK_OUT}"
                           ZX_VDDK_OMIT_PARTIAL="${ZX_VDDK_OMIT_partial_TEXT}")
add_dependencies(zxvddk_client ${ZX_VDDK_LIB_TARGETS})

# A test program or tool that lays the stand-in out and drives it.
function(zx_use_vddk_standin target)
  target_link_libraries(${target} PRIVATE zxvddk_client)
  add_dependencies(${target} ${ZX_VDDK_LIB_TARGETS})
endfunction()
