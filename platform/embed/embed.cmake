# quorvel_embed: compiles a tree of files into the program.
#
#   quorvel_embed(<target>
#     NAMESPACE <c++ namespace> FUNCTION <name>
#     [BASE <folder>] [FILES <path relative to BASE>...]
#     [EXTERNAL <stored name>=<source file>...]
#     [HINT <text shown when an external file is missing>]
#     [COMPRESS])
#
# Makes the static library <target> defining `const platform::embed::FS& <namespace>::<name>()`.
# Files under BASE keep their relative path as name; EXTERNAL files (for example from
# node_modules) are stored under the name given. At build time a generated source takes the
# bytes of every file with the assembler's .incbin into one read-only block, next to a sorted
# table of names, offsets and sizes; a change to any file regenerates it. The generated source
# carries each file's SHA-256, so a compiler cache never reuses an object for changed bytes.
# With COMPRESS every file is also compressed at build time, gzip (zlib, best level) and brotli
# (quality 11), by the host tool precompress; a form is stored only when it is at most 90% of the
# file's size (FS::ReadEncoded). Nothing is compressed while the program runs.

function(quorvel_embed target)
  cmake_parse_arguments(ARG "COMPRESS" "NAMESPACE;FUNCTION;BASE;HINT" "FILES;EXTERNAL" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "quorvel_embed(${target}): NAMESPACE and FUNCTION are required")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.embed)
  set(list_text "")
  set(deps "")
  # Adds a line "name<TAB>path[<TAB>gzip form<TAB>brotli form]" to list_text.
  macro(_embed_entry name path)
    if(ARG_COMPRESS)
      set(form ${out_dir}/forms/${name})
      set(tool_deps quorvel_precompress)
      if(EXISTS ${path})
        list(APPEND tool_deps ${path})
      endif()
      add_custom_command(
        OUTPUT ${form}.gz ${form}.br
        COMMAND quorvel_precompress ${path} ${form}.gz ${form}.br
        DEPENDS ${tool_deps}
        COMMENT "Compressing ${name} of ${target}"
        VERBATIM)
      string(APPEND list_text "${name}\t${path}\t${form}.gz\t${form}.br\n")
      list(APPEND deps ${form}.gz ${form}.br)
    else()
      string(APPEND list_text "${name}\t${path}\n")
    endif()
  endmacro()
  foreach(rel IN LISTS ARG_FILES)
    get_filename_component(path ${rel} ABSOLUTE BASE_DIR ${ARG_BASE})
    _embed_entry(${rel} ${path})
    list(APPEND deps ${path})
  endforeach()
  foreach(pair IN LISTS ARG_EXTERNAL)
    string(FIND "${pair}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "quorvel_embed(${target}): EXTERNAL wants name=path, got '${pair}'")
    endif()
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 path)
    _embed_entry(${name} ${path})
    # A missing file must fail in the generator with a clear message, not as an unknown
    # dependency of the build tool.
    if(EXISTS ${path})
      list(APPEND deps ${path})
    else()
      message(WARNING "quorvel_embed(${target}): ${path} is missing; ${ARG_HINT}")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${out_dir}/files.list CONTENT "${list_text}")

  set(gen ${out_dir}/${target}.cpp)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DLIST=${out_dir}/files.list -DOUT=${gen} -DSYMBOL=quorvel_embed_${target}
            -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION} "-DHINT=${ARG_HINT}"
            -P ${_QUORVEL_EMBED_DIR}/embed_gen.cmake
    DEPENDS ${deps} ${out_dir}/files.list ${_QUORVEL_EMBED_DIR}/embed_gen.cmake
    COMMENT "Embedding files of ${target}"
    VERBATIM)
  add_library(${target} STATIC ${gen})
  target_link_libraries(${target} PUBLIC embed)
endfunction()

set(_QUORVEL_EMBED_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
