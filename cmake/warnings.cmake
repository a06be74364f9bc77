# Warnings every target of ours is built with. CI builds with PRNFWD_WERROR=ON.
set(PRNFWD_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations)
if(PRNFWD_WERROR)
  list(APPEND PRNFWD_WARNINGS -Werror)
endif()

# prnfwd_target_warnings(<target>): apply the project's warning set to one of our targets.
function(prnfwd_target_warnings target)
  target_compile_options(${target} PRIVATE ${PRNFWD_WARNINGS})
endfunction()
