# An ELF package note (.note.package, in the JSON of the ELF package metadata convention) that
# names the program, its version and its Debian architecture. A static executable hides the
# libraries in it from the tools that look for vulnerable code; with this note `readelf -n` and
# crash and core tools still say which build of which package a file is (the libraries inside are
# listed by the SBOM that `make package` writes beside it).
#   tovu_package_note(<target>)    also writes the link map <executable>.map
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TOVU_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TOVU_DEB_ARCH arm64)
else()
  set(TOVU_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
function(tovu_package_note target)
  # Passed through -Xlinker in one piece: -Wl would split the JSON at its commas.
  set(json "{\\\"type\\\":\\\"deb\\\",\\\"name\\\":\\\"${PROJECT_NAME}\\\",\\\"version\\\":\\\"${PROJECT_VERSION}\\\",\\\"architecture\\\":\\\"${TOVU_DEB_ARCH}\\\"}")
  target_link_options(${target} PRIVATE "SHELL:-Xlinker --package-metadata=${json}")
  # The linker's map beside the executable names every archive it took code from: the SBOM's
  # list of libraries comes from it, so that a library added to the link is listed without more.
  target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
endfunction()
