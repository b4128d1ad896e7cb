find_package(Threads REQUIRED)

# A release program starts noticeably faster when Boost and OpenSSL are inside it: fewer shared
# objects for the loader to map and relocate, fewer pages touched before main. Sanitized builds
# keep the shared libraries.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
  set(corvane_static_default ON)
else()
  set(corvane_static_default OFF)
endif()
option(CORVANE_STATIC_DEPS "Link Boost and OpenSSL statically" ${corvane_static_default})
if(CORVANE_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # A build folder configured before holds the shared libraries in its cache.
  foreach(cached OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
    if(${cached} MATCHES "\\.so")
      unset(${cached} CACHE)
    endif()
  endforeach()
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url context)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

# Asio and Beast are compiled once, in corvane_asio; everything else only sees these definitions.
add_library(corvane_asio_defs INTERFACE)
target_compile_definitions(corvane_asio_defs INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(corvane_asio_defs INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
