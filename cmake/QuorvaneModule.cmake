# One static library per source folder. Every library reuses the precompiled header of
# qv_pch, which only works when all targets compile with the same flags and definitions.

add_library(qv_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp)
target_include_directories(qv_pch PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qv_pch PUBLIC fmt::fmt)
target_precompile_headers(qv_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.hpp)

# quorvane_module(<name> SOURCES <files...> DEPS <targets...>)
function(quorvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC fmt::fmt Threads::Threads ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM qv_pch)
endfunction()
