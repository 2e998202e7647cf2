# kiv_expor(<alvo> <PUBLIC|PRIVATE|INTERFACE> <pasta>)
# Headers are included by their path from the repository root ("protocolo/canal.h"), but no
# target has the root itself on its include path. Each one gets a root of its own in the
# build tree that holds a single link, to its own folder; linking a target brings its root
# along. So "#include "dadevi/sessao.h"" compiles only where kiv_dadevi is linked, and a
# dependency against the layering is a build error instead of a convention.
function(kiv_expor alvo escopo pasta)
  file(RELATIVE_PATH relativo ${CMAKE_SOURCE_DIR} ${pasta})
  set(raiz ${CMAKE_BINARY_DIR}/cabecalhos/${alvo})
  get_filename_component(pai ${raiz}/${relativo} DIRECTORY)
  file(MAKE_DIRECTORY ${pai})
  if(NOT IS_SYMLINK ${raiz}/${relativo})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${relativo} ${raiz}/${relativo} SYMBOLIC)
  endif()
  target_include_directories(${alvo} ${escopo} ${raiz})
endfunction()

# kiv_biblioteca(<alvo> PASTAS <pastas...> [PUBLICAS <deps...>] [PRIVADAS <deps...>])
# Every .cpp in the listed folders belongs to the target; a new source file needs no
# edit here. A folder with no sources yet gives a header-only (INTERFACE) target, so
# dependents link either way. The first folder is the one its headers are included from
# (its subfolders come with it).
function(kiv_biblioteca alvo)
  cmake_parse_arguments(A "" "" "PASTAS;PUBLICAS;PRIVADAS" ${ARGN})
  list(GET A_PASTAS 0 pasta_cabecalhos)
  set(fontes "")
  foreach(p IN LISTS A_PASTAS)
    file(GLOB f CONFIGURE_DEPENDS ${p}/*.cpp ${p}/*.c)
    list(APPEND fontes ${f})
  endforeach()
  list(FILTER fontes EXCLUDE REGEX "/main\\.cpp$")
  if(fontes)
    add_library(${alvo} STATIC ${fontes})
    target_link_libraries(${alvo} PUBLIC ${A_PUBLICAS} PRIVATE ${A_PRIVADAS})
    kiv_expor(${alvo} PUBLIC ${pasta_cabecalhos})
  else()
    add_library(${alvo} INTERFACE)
    target_link_libraries(${alvo} INTERFACE ${A_PUBLICAS} ${A_PRIVADAS})
    kiv_expor(${alvo} INTERFACE ${pasta_cabecalhos})
  endif()
endfunction()

# kiv_testes(<executável> PASTA <pasta> LIGA <deps...>)
# One GoogleTest executable per folder of testes/, every .cpp in it, discovered by CTest.
function(kiv_testes exe)
  cmake_parse_arguments(A "" "PASTA" "LIGA" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${A_PASTA}/*.cpp)
  if(NOT fontes)
    return()
  endif()
  add_executable(${exe} ${fontes})
  target_link_libraries(${exe} PRIVATE ${A_LIGA} kiv_testes_comum GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  kiv_expor(${exe} PRIVATE ${A_PASTA})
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
  kiv_expor(${exe} PRIVATE ${A_PASTA})
endfunction()
