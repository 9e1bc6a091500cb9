# Makes the test programs' own portal and package keys (RSA-3072, by openssl) in OUT_DIR and
# writes testportalkeys.cpp, the key table the test programs are linked with. The private
# keys stay in OUT_DIR for the tests to sign with.
foreach(name manifest package)
  if(NOT EXISTS "${OUT_DIR}/${name}.key")
    execute_process(COMMAND openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "${OUT_DIR}/${name}.key"
                    RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "openssl could not make the test key ${name}")
    endif()
  endif()
  execute_process(COMMAND openssl pkey -in "${OUT_DIR}/${name}.key" -pubout OUTPUT_VARIABLE pem RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "openssl could not read the test key ${name}")
  endif()
  string(REPLACE "\n" "\\n\"\n\"" pem "${pem}")
  set(${name}_pem "\"${pem}\"")
endforeach()
file(WRITE "${OUT_DIR}/testportalkeys.cpp.new"
"// Generated: the test programs' portal and package keys.
#include \"maintenance/portalsignature.hpp\"
namespace PortalSignature {
const QMap<QString, QByteArray>& manifestKeysPEM() {
    static const QMap<QString, QByteArray> keys{
        {QStringLiteral(\"talvane-portal-manifest-2026-10\"), QByteArrayLiteral(${manifest_pem})},
        {QStringLiteral(\"broken-key\"), QByteArrayLiteral(\"-----BEGIN PUBLIC KEY-----\\nAAAA\\n-----END PUBLIC KEY-----\\n\")},
    };
    return keys;
}
const QByteArray& packageKeyPEM() {
    static const QByteArray key = QByteArrayLiteral(${package_pem});
    return key;
}
}  // namespace PortalSignature
")
file(COPY_FILE "${OUT_DIR}/testportalkeys.cpp.new" "${OUT_DIR}/testportalkeys.cpp" ONLY_IF_DIFFERENT)
