# The demo agent's target, shared by this build (tools/CMakeLists.txt) and
# the agent built against an installed package (tools/agent). library: the
# library target to link; kit: folder of the built disk kit stand-in; world:
# the world file used when none is given.
set(ZX_DEMO_DIR ${CMAKE_CURRENT_LIST_DIR})
function(zx_demo_agent target library kit world)
  add_executable(${target} ${ZX_DEMO_DIR}/demo_agent.cpp ${ZX_DEMO_DIR}/DemoInventory.cpp
                 ${ZX_DEMO_DIR}/DemoBackup.cpp ${ZX_DEMO_DIR}/DemoRestore.cpp ${ZX_DEMO_DIR}/DemoSnapCopy.cpp)
  target_compile_features(${target} PRIVATE cxx_std_17)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(${target} PRIVATE ZX_DEMO_KIT_DIR="${kit}" ZX_DEFAULT_WORLD_FILE="${world}")
  target_link_libraries(${target} PRIVATE ${library} nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
endfunction()
