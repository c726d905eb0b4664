# Build settings: fixed for a build, never read from the environment at run time.
# The defaults point at the local stand-in service under Tools/DevService.
option(VORLAN_RELEASE "Release build: trusts only the system's certificate authorities" OFF)
set(VORLAN_SERVER_URL "https://localhost:8443" CACHE STRING "Service HTTPS base address")
set(VORLAN_APP_URL "https://localhost:8444" CACHE STRING "Web application HTTPS base address")
set(VORLAN_RELAY_HOST "127.0.0.1" CACHE STRING "TURN relay host")
set(VORLAN_UPDATE_HOST "localhost:8443" CACHE STRING "Update download host")
set(VORLAN_SIGNING_TEAM "VORLANDEV1" CACHE STRING "Signing team identifier")
set(VORLAN_WEBSITE "vorlan.com" CACHE STRING "The maker's web-site address as users type it")
if(VORLAN_RELEASE)
  set(VORLAN_TRUSTED_CA_FILE "")
  set(VORLAN_DEVELOPMENT_BUILD false)
else()
  set(VORLAN_TRUSTED_CA_FILE "${CMAKE_SOURCE_DIR}/Tools/DevService/certs/ca.pem" CACHE STRING
      "Extra certificate authority trusted by development builds (the stand-in service's)")
  set(VORLAN_DEVELOPMENT_BUILD true)
endif()

# Public halves of the two signing keys, each Base64 of a raw 32-byte Ed25519 key: bundles'
# signatures (VORLAN_CODESIGN_PUBLIC_KEY) and the update channel's manifests
# (VORLAN_UPDATE_PUBLIC_KEY). Release builds must pass both; development builds read the keys
# that scripts/dev-keys makes in .dev-keys/ (never committed). No private key is read here.
set(VORLAN_DEV_KEY_DIR "${CMAKE_SOURCE_DIR}/.dev-keys" CACHE PATH "Folder of the development signing keys")
foreach(kind CODESIGN UPDATE)
  string(TOLOWER ${kind} file)
  set(VORLAN_${kind}_PUBLIC_KEY "${VORLAN_${kind}_PUBLIC_KEY}" CACHE STRING "Base64 Ed25519 public key (${file})")
  if(NOT VORLAN_${kind}_PUBLIC_KEY)
    if(VORLAN_RELEASE)
      message(FATAL_ERROR "Release builds need -DVORLAN_${kind}_PUBLIC_KEY=<Base64 of the 32-byte key>")
    endif()
    if(NOT EXISTS "${VORLAN_DEV_KEY_DIR}/${file}.pub")
      execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/dev-keys "${VORLAN_DEV_KEY_DIR}" RESULT_VARIABLE made)
      if(NOT made EQUAL 0)
        message(FATAL_ERROR "scripts/dev-keys could not make the development keys")
      endif()
    endif()
    file(STRINGS "${VORLAN_DEV_KEY_DIR}/${file}.pub" key LIMIT_COUNT 1)
    set(VORLAN_${kind}_PUBLIC_KEY_VALUE "${key}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VORLAN_DEV_KEY_DIR}/${file}.pub")
  else()
    set(VORLAN_${kind}_PUBLIC_KEY_VALUE "${VORLAN_${kind}_PUBLIC_KEY}")
  endif()
  string(LENGTH "${VORLAN_${kind}_PUBLIC_KEY_VALUE}" length)
  if(NOT length EQUAL 44 OR NOT VORLAN_${kind}_PUBLIC_KEY_VALUE MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "VORLAN_${kind}_PUBLIC_KEY is not Base64 of a 32-byte key")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/VorlanBuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/VorlanBuildSettings.h @ONLY)
