# Sanitizer builds (scripts/test tsan, scripts/test ubsan): RIRAVIDER_SANITIZE
# names the sanitizer (thread or undefined) the library's objects, the static
# archive and the programs linked with it (the unit tests) are built with.
# The shared object and the preload library stay uninstrumented contracts
# (libc and the loader only), so a sanitizer build builds only the test
# programs it runs: scripts/test names them.  UndefinedBehaviorSanitizer
# stops at the first finding (-fno-sanitize-recover), so a finding fails
# its test.
set(RIRAVIDER_SANITIZE "" CACHE STRING
    "Build the static archive and its tests with -fsanitize=thread or undefined")
set_property(CACHE RIRAVIDER_SANITIZE PROPERTY STRINGS "" thread undefined)
if(RIRAVIDER_SANITIZE)
  if(NOT RIRAVIDER_SANITIZE MATCHES "^(thread|undefined)$")
    message(FATAL_ERROR "RIRAVIDER_SANITIZE: thread or undefined, not ${RIRAVIDER_SANITIZE}")
  endif()
  set(RIRAVIDER_SANITIZE_FLAGS -fsanitize=${RIRAVIDER_SANITIZE} -fno-omit-frame-pointer)
  if(RIRAVIDER_SANITIZE STREQUAL "thread")
    # ThreadSanitizer does not model a fence on its own (the sequence locks
    # of the caller cache, the module and signal tables use them); none of
    # them is on the paths the ThreadSanitizer tests run.
    list(APPEND RIRAVIDER_SANITIZE_FLAGS -Wno-tsan)
  endif()
  if(RIRAVIDER_SANITIZE STREQUAL "undefined")
    list(APPEND RIRAVIDER_SANITIZE_FLAGS -fno-sanitize-recover=all)
  endif()
  target_compile_options(riravider_objects PRIVATE ${RIRAVIDER_SANITIZE_FLAGS})
  target_compile_options(riravider_static INTERFACE ${RIRAVIDER_SANITIZE_FLAGS})
  target_link_options(riravider_static INTERFACE ${RIRAVIDER_SANITIZE_FLAGS})
endif()
