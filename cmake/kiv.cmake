# kiv_biblioteca(<alvo> PASTAS <pastas...> [PUBLICAS <deps...>] [PRIVADAS <deps...>])
# Every .cpp in the listed folders belongs to the target; a new source file needs no
# edit here. A folder with no sources yet gives a header-only (INTERFACE) target, so
# dependents link either way.
function(kiv_biblioteca alvo)
  cmake_parse_arguments(A "" "" "PASTAS;PUBLICAS;PRIVADAS" ${ARGN})
  set(fontes "")
  foreach(p IN LISTS A_PASTAS)
    file(GLOB f CONFIGURE_DEPENDS ${p}/*.cpp ${p}/*.c)
    list(APPEND fontes ${f})
  endforeach()
  list(FILTER fontes EXCLUDE REGEX "/main\\.cpp$")
  if(fontes)
    add_library(${alvo} STATIC ${fontes})
    target_link_libraries(${alvo} PUBLIC ${A_PUBLICAS} PRIVATE ${A_PRIVADAS})
    target_include_directories(${alvo} PUBLIC ${CMAKE_SOURCE_DIR})
  else()
    add_library(${alvo} INTERFACE)
    target_link_libraries(${alvo} INTERFACE ${A_PUBLICAS} ${A_PRIVADAS})
    target_include_directories(${alvo} INTERFACE ${CMAKE_SOURCE_DIR})
  endif()
endfunction()

# kiv_testes(<executável> PASTA <pasta> LIGA <deps...> [SEM <arquivos...>])
# One GoogleTest executable per folder of testes/, every .cpp in it (but those named after
# SEM: a fixture the folder also builds as a library for other folders), discovered by CTest.
function(kiv_testes exe)
  cmake_parse_arguments(A "" "PASTA" "LIGA;SEM" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${A_PASTA}/*.cpp)
  foreach(s IN LISTS A_SEM)
    list(REMOVE_ITEM fontes ${A_PASTA}/${s})
  endforeach()
  if(NOT fontes)
    return()
  endif()
  add_executable(${exe} ${fontes})
  target_link_libraries(${exe} PRIVATE ${A_LIGA} kiv_testes_comum GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(${exe} PRIVATE
    KIV_RAIZ_FONTES="${CMAKE_SOURCE_DIR}" KIV_BINARIOS="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
    # A hung test fails on its own instead of holding the whole run; the longest ones
    # wait out the program's own 60 s consent limit.
    # The label names the executable, so a run can pick whole executables (ctest -L).
    PROPERTIES TIMEOUT 240 LABELS ${exe} ENVIRONMENT "KIV_BINARIOS=${CMAKE_BINARY_DIR}")
endfunction()

# kiv_medicao(<executável> PASTA <pasta> LIGA <deps...>): Google Benchmark programs.
function(kiv_medicao exe)
  cmake_parse_arguments(A "" "PASTA" "LIGA" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${A_PASTA}/*.cpp)
  if(NOT fontes)
    return()
  endif()
  add_executable(${exe} ${fontes})
  target_link_libraries(${exe} PRIVATE ${A_LIGA} benchmark::benchmark Threads::Threads)
endfunction()
