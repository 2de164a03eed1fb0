# The maker's keyring: the public keys that an update's signed manifest must
# be signed by, shipped with the program (bin/keyring beside it in the build,
# <prefix>/lib/kv520/keyring installed: root's, read-only for users). Set
# them with
#   cmake -DKV520_UPDATE_KEYS="<base64 key>[;<base64 key>...]"
# or with the path of a file that holds them, one a line ('#' comments);
# scripts/sign-release prints a key as "PublicKey=<key>".
set(KV520_UPDATE_KEYS "" CACHE STRING
  "The maker's Ed25519 public keys for updates (base64, ';'-separated) or a file of them")

set(kv520_keys_text "${KV520_UPDATE_KEYS}")
if(NOT kv520_keys_text STREQUAL "" AND EXISTS "${kv520_keys_text}")
  file(STRINGS "${kv520_keys_text}" kv520_key_lines)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kv520_keys_text}")
else()
  string(REPLACE "," ";" kv520_key_lines "${kv520_keys_text}")
endif()
set(kv520_keys "")
foreach(line IN LISTS kv520_key_lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "^PublicKey[2-9]?=" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  # 32 bytes in base64: 43 characters and one '='.
  string(LENGTH "${line}" length)
  if(NOT line MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" OR NOT length EQUAL 44)
    message(FATAL_ERROR "KV520_UPDATE_KEYS: '${line}' is not an Ed25519 public key "
      "(32 bytes in base64, as scripts/sign-release prints it)")
  endif()
  list(APPEND kv520_keys "${line}")
endforeach()
list(LENGTH kv520_keys kv520_key_count)

set(kv520_keyring_text "# The maker's public keys for updates, one a line, base64 (read-only).\n")
foreach(key IN LISTS kv520_keys)
  string(APPEND kv520_keyring_text "${key}\n")
endforeach()
set(KV520_KEYRING_DIR ${CMAKE_BINARY_DIR}/bin/keyring)
file(MAKE_DIRECTORY ${KV520_KEYRING_DIR})
file(CONFIGURE OUTPUT ${KV520_KEYRING_DIR}/maker.keys CONTENT "${kv520_keyring_text}")
if(kv520_key_count EQUAL 0)
  message(WARNING "This build carries no maker's key (KV520_UPDATE_KEYS is empty): its update "
    "download checks an archive for transfer damage only and cannot tell who made it. Set "
    "KV520_UPDATE_KEYS to the key that scripts/sign-release prints for a release build.")
else()
  message(STATUS "Maker's keys for updates: ${kv520_key_count}")
endif()
