# Build settings: fixed for a build, never read from the environment at run time.
# The defaults point at the local stand-in service under Tools/DevService.
option(VORLAN_RELEASE "Release build: trusts only the system's certificate authorities" OFF)
set(VORLAN_SERVER_URL "https://localhost:8443" CACHE STRING "Service HTTPS base address")
set(VORLAN_APP_URL "https://localhost:8444" CACHE STRING "Web application HTTPS base address")
set(VORLAN_RELAY_HOST "127.0.0.1" CACHE STRING "TURN relay host")
set(VORLAN_UPDATE_HOST "localhost:8443" CACHE STRING "Update download host")
set(VORLAN_SIGNING_TEAM "VORLANDEV1" CACHE STRING "Signing team identifier")
if(VORLAN_RELEASE)
  set(VORLAN_TRUSTED_CA_FILE "")
  set(VORLAN_DEVELOPMENT_BUILD false)
else()
  set(VORLAN_TRUSTED_CA_FILE "${CMAKE_SOURCE_DIR}/Tools/DevService/certs/ca.pem" CACHE STRING
      "Extra certificate authority trusted by development builds (the stand-in service's)")
  set(VORLAN_DEVELOPMENT_BUILD true)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/VorlanBuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/VorlanBuildSettings.h @ONLY)
