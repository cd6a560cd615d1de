# veltrano_layer(TARGET FOLDER [ROOT]): FOLDER (relative to ROOT, src/ unless
# given; such as "downloader", "frontends/gtk" or, under tools/, "check")
# becomes visible as "FOLDER/..." to TARGET and to whatever links TARGET.
#
# Each library sees the headers of the libraries it links only: its folder is
# exposed to the compiler through an include root of its own in the build
# tree, which holds nothing but a link to that folder. An include of a library
# that is not linked therefore fails to compile ("No such file or directory")
# instead of quietly tying the two together.
function(veltrano_layer target folder)
  set(source_root ${PROJECT_SOURCE_DIR}/src)
  if(ARGC GREATER 2)
    set(source_root ${ARGV2})
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${source_root}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# veltrano_sources(OUT FOLDER): every *.cpp of FOLDER (relative to the
# current source folder) except the *_main.cpp files, which hold program entry
# points and are linked only into executables.
function(veltrano_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
