// CMP, PKCS #10 and OCSP messages made by openssl (its CMP client against its built-in mock
// server, `openssl req`, `openssl ocsp` with an index file) decode, re-encode byte for byte, and
// what we encode is read back by openssl: protected CMP responses, signed OCSP responses and
// signed requests, whose checks need the exact bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asn1data/PKIXCMP.h"
#include "asn1data/PKIXOCSP.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/pki_decode.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// A CA, three end-entity certificates and the messages the tests read, made once per run.
const char kScript[] = R"(set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj /CN=Test-CA -days 30 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=keyCertSign,cRLSign,digitalSignature
for n in good revoked unknown; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n
done
openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -set_serial 1 -out good.pem -days 30
openssl x509 -req -in revoked.csr -CA ca.pem -CAkey ca.key -set_serial 2 -out revoked.pem -days 30
openssl x509 -req -in unknown.csr -CA ca.pem -CAkey ca.key -set_serial 3 -out unknown.pem -days 30
printf 'V\t301231000000Z\t\t01\tunknown\t/CN=good\nR\t301231000000Z\t240101000000Z,keyCompromise\t02\tunknown\t/CN=revoked\n' > index.txt
R="openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -ndays 1"
for n in good revoked unknown; do
  openssl ocsp -issuer ca.pem -cert $n.pem -reqout $n.req -no_nonce
  $R -reqin $n.req -respout $n.resp
done
openssl ocsp -issuer ca.pem -cert good.pem -reqout nonce.req
$R -reqin nonce.req -respout bykey.resp -resp_key_id -resp_no_certs
printf '[req]\nprompt=no\ndistinguished_name=dn\nattributes=attrs\nreq_extensions=ext\n[dn]\nCN=req\nO=Org\n[attrs]\nchallengePassword=secret123\nunstructuredName=unst\n[ext]\nsubjectAltName=DNS:a.example\nkeyUsage=digitalSignature\n' > req.cnf
openssl req -new -key good.key -config req.cnf -outform DER -out p10.der
C="openssl cmp -use_mock_srv -srv_ref mock -srv_secret pass:test -ref client -secret pass:test -recipient /CN=Test-CA -rsp_cert good.pem -certout out.pem"
$C -cmd ir -newkey good.key -subject /CN=good -reqout ir.der,certconf.der -rspout ip.der,pkiconf.der -rsp_capubs ca.pem -rsp_extracerts ca.pem
$C -cmd cr -newkey good.key -subject /CN=good -reqout cr.der -rspout cp.der -implicit_confirm -popo 1
$C -cmd kur -newkey good.key -oldcert good.pem -reqout kur.der -rspout kup.der -implicit_confirm
$C -cmd p10cr -csr good.csr -reqout p10cr.der -rspout p10cp.der -implicit_confirm
$C -cmd rr -oldcert good.pem -revreason 1 -reqout rr.der -rspout rp.der
$C -cmd genm -infotype signKeyPairTypes -reqout genm.der -rspout genp.der
$C -cmd ir -newkey good.key -subject /CN=good -rspout error.der -send_error -pkistatus 2 -failurebits 5 -statusstring "no way" || true
$C -cmd ir -newkey good.key -subject /CN=good -rspout rejected.der -pkistatus 2 -failurebits 33554433 -statusstring rejected || true
test -s error.der && test -s rejected.der
)";

using PkiPeers = ScriptFixture<kScript>;

// Decodes a PKIMessage and checks the body alternative; the decode buffer owns the value.
struct Message {
  // The buffer reads from the member copy of the bytes and not from the argument, so a temporary
  // may be passed, as the tests do with file().
  explicit Message(const Bytes& der) : bytes(der), in(bytes.data(), static_cast<uint32_t>(bytes.size())) {
    ASN1C_PKIMessage c(in, value);
    // The status is only stored. Each test has to check it before it follows pointers in the
    // value, since a failed decode may leave the value incomplete.
    status = c.Decode();
  }
  // Members are initialised in the order of their declaration, so bytes must stay above in, whose
  // constructor takes a pointer into it.
  Bytes bytes;
  ASN1BERDecodeBuffer in;
  ASN1T_PKIMessage value;
  int status;
};

// Returns an empty vector when encoding fails, so a comparison with the expected bytes fails too.
// The result is copied out because the encode buffer ends with the function.
Bytes encodeMessage(ASN1T_PKIMessage& value) {
  ASN1BEREncodeBuffer out;
  int len = BerEncode_PKIMessage(out.getContext(), &value);
  return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes{};
}

}  // namespace

TEST_F(PkiPeers, CmpMessagesOfEveryExchangeReencodeIdentically) {
  struct {
    const char* file;
    // The body names the alternative and not the command that was run: the answer to p10cr is a
    // cp, and a rejected ir is still answered by an ip that carries the rejection.
    uint32_t body;
  } cases[] = {
      {"ir.der", ASN1T_PKIBody::T_ir},         {"ip.der", ASN1T_PKIBody::T_ip},
      {"pkiconf.der", ASN1T_PKIBody::T_conf},  {"cr.der", ASN1T_PKIBody::T_cr},
      {"cp.der", ASN1T_PKIBody::T_cp},         {"kur.der", ASN1T_PKIBody::T_kur},
      {"kup.der", ASN1T_PKIBody::T_kup},       {"p10cr.der", ASN1T_PKIBody::T_p10cr},
      {"p10cp.der", ASN1T_PKIBody::T_cp},      {"rr.der", ASN1T_PKIBody::T_rr},
      {"rp.der", ASN1T_PKIBody::T_rp},         {"genm.der", ASN1T_PKIBody::T_genm},
      {"genp.der", ASN1T_PKIBody::T_genp},     {"error.der", ASN1T_PKIBody::T_error},
      {"rejected.der", ASN1T_PKIBody::T_ip},
  };
  for (const auto& c : cases) {
    Bytes der = file(c.file);
    // An empty file is reported here under its own name, before it could show up as a decoding
    // error.
    ASSERT_FALSE(der.empty()) << c.file;
    Decoded r = roundTrip<ASN1T_PKIMessage, ASN1C_PKIMessage>(der);
    ASSERT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.reencoded, der) << c.file;
    // The round trip compares bytes only. This second decode gives access to the value, so that
    // the chosen body can be checked as well.
    Message m(der);
    EXPECT_EQ(m.value.body.t, c.body) << c.file;
    // BER with every constructed length indefinite decodes too (the protection algorithm's
    // parameters are not in the algorithm set and keep their bytes as received, so the
    // re-encoding is not compared)
    Bytes ber;
    // The DER is rewritten into ber, which is a separate vector, so der stays intact as the
    // reference.
    toIndefinite(der.data(), der.size(), ber);
    Message fromBer(ber);
    ASSERT_EQ(fromBer.status, 0) << c.file;
    EXPECT_EQ(fromBer.value.body.t, c.body) << c.file;
  }
  // certConf is not a body alternative of this module
  Message certConf(file("certconf.der"));
  // The file is the second request of the ir exchange, sent by the client to confirm its new
  // certificate. It must be refused with a status instead of being taken for another body.
  EXPECT_EQ(certConf.status, ASN_E_INV_CHOICE);
}

TEST_F(PkiPeers, CmpContentsAreDecodedIntoTheirTypes) {
  Message ip(file("ip.der"));
  ASSERT_EQ(ip.status, 0);
  // Protection and extra certificates are optional, so their presence bits are tested. The extra
  // certificate comes from the -rsp_extracerts option of the script.
  EXPECT_TRUE(ip.value.m & ASN1T_PKIMessage::protectionPresent);
  EXPECT_TRUE(ip.value.m & ASN1T_PKIMessage::extraCertsPresent);
  ASN1T_CertRepMessage* rep = ip.value.body.u.ip;
  // The -rsp_capubs option put one CA certificate here. The bit is asserted first because the list
  // means something only when the member is present.
  ASSERT_TRUE(rep->m & ASN1T_CertRepMessage::caPubsPresent);
  EXPECT_EQ(rep->caPubs.count, 1u);
  ASSERT_EQ(rep->response.count, 1u);
  // The single response is reached through an untyped list node, so the count has to be asserted
  // before head is followed and the cast has to match the list's element type.
  auto* resp = static_cast<ASN1T_CertResponse*>(rep->response.head->data);
  EXPECT_EQ(resp->status.status, 0u);
  ASSERT_TRUE(resp->m & ASN1T_CertResponse::certifiedKeyPairPresent);
  // The certificate arrives in the clear and not encrypted, and the CHOICE inside the key pair
  // records that.
  EXPECT_EQ(resp->certifiedKeyPair.certOrEncCert.t, ASN1T_CertOrEncCert::T_certificate);

  Message rejected(file("rejected.der"));
  ASSERT_EQ(rejected.status, 0);
  // A rejection has the same structure as a success: an ip body with one response. Only the
  // contents of that response differ.
  auto* rj = static_cast<ASN1T_CertResponse*>(rejected.value.body.u.ip->response.head->data);
  EXPECT_EQ(rj->status.status, 2u);
  EXPECT_FALSE(rj->m & ASN1T_CertResponse::certifiedKeyPairPresent);
  ASSERT_TRUE(rj->status.m & ASN1T_PKIStatusInfo::statusStringPresent);
  // The status texts are an array with a count n, not a linked list, so they are reached by index.
  ASSERT_EQ(rj->status.statusString.n, 1u);
  EXPECT_STREQ(rj->status.statusString.elem[0], "rejected");
  ASSERT_TRUE(rj->status.m & ASN1T_PKIStatusInfo::failInfoPresent);
  // The script passes 33554433, which is 2^25 + 1 and so sets bits 0 and 25. The string ends at
  // its highest set bit, which makes 26 bits in four octets.
  EXPECT_EQ(rj->status.failInfo.numbits, 26u);        // bits 0 and 25
  // Bit 0 of a BIT STRING is the most significant bit of the first octet, hence 0x80.
  EXPECT_EQ(rj->status.failInfo.data[0], 0x80);
  // Bit 25 is 3 * 8 + 1, the second bit from the top of octet 3, hence 0x40.
  EXPECT_EQ(rj->status.failInfo.data[3], 0x40);

  Message error(file("error.der"));
  ASSERT_EQ(error.status, 0);
  // With -send_error the mock server answers with an error body, and the 2 given as -pkistatus is
  // found in its status information.
  EXPECT_EQ(error.value.body.u.error->pKIStatusInfo.status, 2u);

  Message genp(file("genp.der"));
  ASSERT_EQ(genp.status, 0);
  ASSERT_EQ(genp.value.body.u.genp->count, 1u);
  auto* itav = static_cast<ASN1T_InfoTypeAndValue*>(genp.value.body.u.genp->head->data);
  // The identifier has nine arcs, so index 8 below is the last one, which tells the information
  // types apart.
  EXPECT_EQ(itav->infoType.numids, 9u);
  EXPECT_EQ(itav->infoType.subid[8], 2u);             // signKeyPairTypes

  Message ir(file("ir.der"));
  ASSERT_EQ(ir.status, 0);
  // The request side is checked too. The body is a list of request messages, and this exchange
  // asks for one certificate.
  auto* msg = static_cast<ASN1T_CertReqMsg*>(ir.value.body.u.ir->head->data);
  EXPECT_TRUE(msg->certReq.certTemplate.m & ASN1T_CertTemplate::subjectPresent);
  EXPECT_TRUE(msg->certReq.certTemplate.m & ASN1T_CertTemplate::publicKeyPresent);
  ASSERT_TRUE(msg->m & ASN1T_CertReqMsg::popPresent);
  // The script gives no -popo for ir, so this is the proof the client chooses by itself.
  EXPECT_EQ(msg->pop.t, ASN1T_ProofOfPossession::T_signature);

  Message cr(file("cr.der"));   // -popo 1 is a signature too; raVerified is -popo 0
  ASSERT_EQ(cr.status, 0);

  Message rp(file("rp.der"));
  ASSERT_EQ(rp.status, 0);
  // One certificate was named in the revocation request, so one status comes back.
  EXPECT_EQ(rp.value.body.u.rp->status.count, 1u);
}

TEST_F(PkiPeers, OpensslAcceptsOurProtectedResponsesFromACopy) {
  // a deep copy outlives the message it came from and encodes to the bytes the protection covers
  for (const char* name : {"ip.der", "pkiconf.der", "genp.der"}) {
    // The copy is allocated in this buffer's context. It is declared outside the inner block so
    // that it is still there after the message and its decode buffer are gone.
    ASN1BEREncodeBuffer holder;
    ASN1T_PKIMessage copy;
    {
      Message m(file(name));
      ASSERT_EQ(m.status, 0) << name;
      ASSERT_EQ(Copy_PKIMessage(holder.getContext(), &m.value, &copy), 0) << name;
    }
    // Encoding happens after the block on purpose: a pointer left into the destroyed message would
    // be used here.
    Bytes ours = encodeMessage(copy);
    EXPECT_EQ(ours, file(name)) << name;
    // The names ours-ip.der, ours-pkiconf.der and ours-genp.der are the ones the commands below
    // read, and both sides work in the suite's folder.
    writeFile(*dir_ / (std::string("ours-") + name), ours);
  }
  // The reference and secret equal those the messages were made with. The client needs them to
  // recompute the protection over the bytes we wrote.
  const std::string client = "openssl cmp -ref client -secret pass:test -recipient /CN=Test-CA -certout back.pem ";
  // With -rspin the client takes its responses from files. An ir without implicit confirmation
  // needs two of them in this order, the ip and then the pkiconf that answers the certificate
  // confirmation.
  EXPECT_TRUE(sh(client + "-cmd ir -newkey good.key -subject /CN=good -rspin ours-ip.der,ours-pkiconf.der"));
  // The first cmp is the shell's file comparison, not the openssl command. If the files differ, a
  // returned certificate that openssl can parse is enough.
  EXPECT_TRUE(sh("cmp back.pem good.pem || (openssl x509 -in back.pem -noout && true)"));
  EXPECT_TRUE(sh(client + "-cmd genm -rspin ours-genp.der"));
  // a changed sender nonce is noticed by openssl, so the check above is a real one
  Message ip(file("ip.der"));
  ASSERT_EQ(ip.status, 0);
  ASSERT_TRUE(ip.value.header.m & ASN1T_PKIHeader::senderNoncePresent);
  // The octets are copied because the decoded data is reached through a pointer to const and
  // cannot be changed in place.
  Bytes nonce(ip.value.header.senderNonce.data,
              ip.value.header.senderNonce.data + ip.value.header.senderNonce.numocts);
  // One flipped bit keeps the length of the nonce, so the message stays well formed and only the
  // protected content changes.
  nonce[0] ^= 0x01;
  const uint8_t* received = ip.value.header.senderNonce.data;
  // The record only borrows the vector's storage, so nonce has to live until the message is
  // encoded.
  ip.value.header.senderNonce.data = nonce.data();
  writeFile(*dir_ / "bad-ip.der", encodeMessage(ip.value));
  // The vector is destroyed before the message, which was declared earlier. Putting the pointer
  // back keeps the record from referring to released storage.
  ip.value.header.senderNonce.data = received;
  // The pkiconf is the one accepted above, so the altered ip is what makes this exchange fail.
  EXPECT_FALSE(sh(client + "-cmd ir -newkey good.key -subject /CN=good -rspin bad-ip.der,ours-pkiconf.der"));
}

TEST_F(PkiPeers, Pkcs10RequestWithAttributesAndExtensions) {
  Bytes der = file("p10.der");
  Decoded r = roundTrip<ASN1T_CertificationRequest, ASN1C_CertificationRequest>(der);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.reencoded, der);

  // The round trip above covers the bytes. This decode keeps the value at hand for the checks and
  // for the copy.
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_CertificationRequest req;
  ASN1C_CertificationRequest c(in, req);
  ASSERT_EQ(c.Decode(), 0);
  EXPECT_EQ(req.certificationRequestInfo.version, 0);
  EXPECT_EQ(req.certificationRequestInfo.attributes.count, 3u);   // password, name, extensions

  // our encoding of a copy is a valid signed request for openssl
  ASN1BEREncodeBuffer out;
  // The copy is made in the context of the buffer that also encodes it, so out must outlive the
  // record.
  ASN1T_CertificationRequest copy;
  ASSERT_EQ(Copy_CertificationRequest(out.getContext(), &req, &copy), 0);
  int len = BerEncode_CertificationRequest(out.getContext(), &copy);
  ASSERT_GT(len, 0);
  writeFile(*dir_ / "ours-p10.der", Bytes(out.getMsgPtr(), out.getMsgPtr() + len));
  // The request is signed with its own key, so -verify succeeds only if the signed part has
  // exactly the original bytes. The two searches show that openssl also finds the password
  // attribute and the requested extension.
  EXPECT_TRUE(sh("openssl req -inform DER -in ours-p10.der -verify -noout -text > p10.txt && "
                 "grep -q secret123 p10.txt && grep -q DNS:a.example p10.txt"));
}

TEST_F(PkiPeers, OcspResponsesDecodeDownToTheirStatuses) {
  struct {
    const char* file;
    uint32_t status;
    // The responder and certificate columns follow from the script: bykey.resp was made with
    // -resp_key_id and -resp_no_certs, the others without them.
    uint32_t responder;
    bool certs;
  } cases[] = {
      {"good.resp", ASN1T_CertStatus::T_good, ASN1T_ResponderID::T_byName, true},
      {"revoked.resp", ASN1T_CertStatus::T_revoked, ASN1T_ResponderID::T_byName, true},
      {"unknown.resp", ASN1T_CertStatus::T_unknown, ASN1T_ResponderID::T_byName, true},
      {"bykey.resp", ASN1T_CertStatus::T_good, ASN1T_ResponderID::T_byKey, false},
  };
  for (const auto& c : cases) {
    Bytes der = file(c.file);
    Decoded r = roundTrip<ASN1T_OCSPResponse, ASN1C_OCSPResponse>(der);
    ASSERT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.reencoded, der) << c.file;

    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    ASN1T_OCSPResponse resp;
    ASN1C_OCSPResponse dec(in, resp);
    ASSERT_EQ(dec.Decode(), 0);
    EXPECT_EQ(resp.responseStatus, 0u);
    ASSERT_TRUE(resp.m & ASN1T_OCSPResponse::responseBytesPresent);
    // The response octets contain an encoding of their own. The decoder has already turned it into
    // a BasicOCSPResponse and hangs it on the open type, so a null pointer here would mean that
    // the inner value was left as bytes.
    auto* basic = static_cast<ASN1T_BasicOCSPResponse*>(resp.responseBytes.openType.decoded);
    ASSERT_NE(basic, nullptr) << c.file;
    // The flag test gives a mask value, not 1, so it is converted to bool before it is compared
    // with the expected column.
    EXPECT_EQ(static_cast<bool>(basic->m & ASN1T_BasicOCSPResponse::certsPresent), c.certs) << c.file;
    const ASN1T_ResponseData& tbs = basic->tbsResponseData;
    // The version has its default value, which DER leaves out, so its bit must be clear.
    EXPECT_FALSE(tbs.m & ASN1T_ResponseData::versionPresent);
    EXPECT_EQ(tbs.responderID.t, c.responder) << c.file;
    ASSERT_EQ(tbs.responses.count, 1u);
    auto* single = static_cast<ASN1T_SingleResponse*>(tbs.responses.head->data);
    // The certificate is identified through a CHOICE, whose certID alternative is the one openssl
    // uses.
    EXPECT_EQ(single->reqCert.t, ASN1T_ReqCert::T_certID);
    EXPECT_EQ(single->certStatus.t, c.status) << c.file;
    if (c.status == ASN1T_CertStatus::T_revoked) {
      ASN1T_RevokedInfo* info = single->certStatus.u.revoked;
      // The index file gives the time as 240101000000Z with a two-digit year. The response carries
      // it as GeneralizedTime with the full year 2024.
      EXPECT_STREQ(info->revocationTime, "20240101000000Z");
      ASSERT_TRUE(info->m & ASN1T_RevokedInfo::revocationReasonPresent);
      EXPECT_EQ(info->revocationReason, 1u);   // keyCompromise
    }
    // the nonce extension of the response is not in our set: its bytes are kept
    if (std::strcmp(c.file, "bykey.resp") == 0) {
      // This response is the one whose request was made without -no_nonce, so it is the one
      // expected to have response extensions.
      EXPECT_TRUE(tbs.m & ASN1T_ResponseData::responseExtensionsPresent);
    }
  }
}

TEST_F(PkiPeers, OpensslVerifiesOurOcspResponseEncodedFromADecodedValue) {
  for (const char* name : {"good.resp", "revoked.resp", "unknown.resp"}) {
    Bytes der = file(name);
    // The holder owns the copy and is declared outside the block below, so the copy survives the
    // end of the decode buffer and its value.
    ASN1BEREncodeBuffer holder;
    ASN1T_OCSPResponse copy;
    {
      ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
      ASN1T_OCSPResponse resp;
      ASN1C_OCSPResponse dec(in, resp);
      ASSERT_EQ(dec.Decode(), 0);
      ASSERT_EQ(Copy_OCSPResponse(holder.getContext(), &resp, &copy), 0);
    }
    // The decoded inner value must have been copied along with the record, or the encoding below
    // would not show that the octets can be rebuilt from it.
    ASSERT_NE(copy.responseBytes.openType.decoded, nullptr);
    // the response octets are regenerated from the decoded BasicOCSPResponse, into a block the
    // record owns; encoding twice and freeing afterwards is safe
    ASN1BEREncodeBuffer out;
    int len = BerEncode_OCSPResponse(out.getContext(), &copy);
    ASSERT_GT(len, 0);
    // The bytes are taken out before out is initialised again, because the second encoding reuses
    // the buffer.
    Bytes ours(out.getMsgPtr(), out.getMsgPtr() + len);
    EXPECT_EQ(ours, der) << name;
    out.init();
    // The first encoding stored regenerated octets in the record. The same length the second time
    // shows that the record is still usable after that.
    ASSERT_EQ(BerEncode_OCSPResponse(out.getContext(), &copy), len);
    // The record is freed in the context it was copied into. The encode buffer is a different
    // context and owns none of it.
    Free_OCSPResponse(holder.getContext(), &copy);
    // The part before the dot names the certificate and is also the status openssl prints:
    // good.resp gives good.pem and the expected line "good.pem: good".
    std::string target = std::string(name).substr(0, std::string(name).find('.'));
    writeFile(*dir_ / ("ours-" + std::string(name)), ours);
    // The signature and the reported status are checked by searching the saved output. Both output
    // streams go to that file, so it does not matter on which one openssl prints each message.
    EXPECT_TRUE(sh("openssl ocsp -respin ours-" + std::string(name) + " -CAfile ca.pem -issuer ca.pem -cert " +
                   target + ".pem -resp_text > " + target + ".txt 2>&1 && grep -q 'Response verify OK' " + target +
                   ".txt && grep -q '" + target + ".pem: " + target + "' " + target + ".txt"))
        << name;
  }
}

TEST_F(PkiPeers, MemoryRunningOutIsAStatusAtEveryPoint) {
  // decoding and copying under every heap budget up to the one that suffices: each attempt ends
  // with success or -12, never with a write through a missing block
  for (const char* name : {"ip.der", "revoked.resp"}) {
    Bytes der = file(name);
    bool decoded = false;
    // The budget grows by an eighth plus 64 each time: 64, 136, 217 and so on. Small budgets are
    // thus tried densely and large ones are reached quickly, up to a bound of 16 MiB that ends the
    // loop if nothing suffices.
    for (uint64_t limit = 64; !decoded && limit < (1u << 24); limit += limit / 8 + 64) {
      // Each attempt has a new buffer, so memory used by an earlier attempt does not count against
      // the new limit.
      ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
      ASSERT_EQ(rtSetHeapLimit(in.getContext(), limit), 0);
      const eng::ControlEntry* e = findControl(name[0] == 'i' ? "PKIMessage" : "OCSPResponse");
      // The size is rounded up to whole 64-bit words with one spare: 20 bytes would give 3 + 1 = 4
      // words. The vector supplies aligned, zeroed storage for a record whose type is known only
      // by its descriptor.
      std::vector<uint64_t> record((e->desc->recordSize + 7) / 8 + 1, 0);
      std::vector<uint64_t> memory((e->controlSize + 7) / 8 + 1, 0);
      // The control object is built inside memory, which the vector releases without running a
      // destructor. That is why the destructor is called by hand, and why memory must outlive
      // control.
      ASN1CType* control = e->make(memory.data(), in, record.data());
      int status = control->Decode();
      // Destroying the control object leaves the record usable for the copies below, because the
      // decoded parts belong to the context of in.
      control->~ASN1CType();
      ASSERT_TRUE(status == 0 || status == ASN_E_NO_MEM) << name << " " << limit << " " << status;
      // Running out of memory is an accepted result here and leads to the next larger budget.
      if (status != 0) continue;
      decoded = true;
      // Copying gets its own series of budgets once decoding has succeeded. The source stays the
      // same, and only the target context is limited.
      for (uint64_t copyLimit = 64; copyLimit < (1u << 24); copyLimit += copyLimit / 8 + 64) {
        ASN1BEREncodeBuffer out;
        ASSERT_EQ(rtSetHeapLimit(out.getContext(), copyLimit), 0);
        std::vector<uint64_t> copy((e->desc->recordSize + 7) / 8 + 1, 0);
        int stat = eng::copyValue(out.getContext(), e->desc, record.data(), copy.data());
        ASSERT_TRUE(stat == 0 || stat == ASN_E_NO_MEM) << name << " copy " << copyLimit << " " << stat;
        // This runs after failed copies as well, so a partly filled record has to be freeable. The
        // zeroed storage gives the members that were not reached a defined state.
        eng::freeValue(out.getContext(), e->desc, copy.data());
        if (stat == 0) break;
      }
    }
    // Without this check the test would pass even if every budget had ended in the out-of-memory
    // status.
    EXPECT_TRUE(decoded) << name;
  }
}

TEST_F(PkiPeers, XerDocumentsReadBackToTheSameMessages) {
  // BER -> XER -> BER gives the bytes back for the CMP messages and the OCSP responses, whose
  // open types (info values, response octets) go through XER as their decoded values
  struct {
    const char* file;
    const char* type;
  } cases[] = {{"ip.der", "PKIMessage"}, {"genp.der", "PKIMessage"}, {"rr.der", "PKIMessage"},
               {"error.der", "PKIMessage"}, {"p10cr.der", "PKIMessage"}, {"revoked.resp", "OCSPResponse"},
               {"bykey.resp", "OCSPResponse"}, {"p10.der", "CertificationRequest"}};
  for (const auto& c : cases) {
    const eng::ControlEntry* e = findControl(c.type);
    Bytes der = file(c.file);
    // The text is declared outside the block, so it is all that passes from the first decode to
    // the second. The record and buffer of the BER side are gone by then.
    std::string xml;
    {
      ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
      std::vector<uint64_t> record((e->desc->recordSize + 7) / 8 + 1, 0);
      std::vector<uint64_t> memory((e->controlSize + 7) / 8 + 1, 0);
      ASN1CType* control = e->make(memory.data(), in, record.data());
      ASSERT_EQ(control->Decode(), 0) << c.file;
      ASN1XEREncodeBuffer out;
      ASSERT_EQ(control->Encode(out), 0) << c.file;
      // The length is passed explicitly, so the text does not depend on a terminating zero in the
      // encoder's buffer.
      xml.assign(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
      control->~ASN1CType();
    }
    ASN1XERDecodeBuffer in(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    // A new zeroed record is used, so a member the XER decoder fails to set cannot keep its value
    // from the BER decode.
    std::vector<uint64_t> record((e->desc->recordSize + 7) / 8 + 1, 0);
    std::vector<uint64_t> memory((e->controlSize + 7) / 8 + 1, 0);
    ASN1CType* control = e->make(memory.data(), in, record.data());
    // The document is printed with a failure, since the status alone does not show which element
    // was refused.
    ASSERT_EQ(control->Decode(), 0) << c.file << "\n" << xml;
    ASN1BEREncodeBuffer ber;
    // The record is encoded through its descriptor and not through the control object, whose
    // buffer is the XER input.
    int len = eng::berEncode(ber.getContext(), e->desc, record.data(), ASN1EXPL);
    // The destructor comes after the encoding and before the assertions, which leave the function
    // when they fail and would otherwise skip it.
    control->~ASN1CType();
    ASSERT_GT(len, 0) << c.file;
    EXPECT_EQ(Bytes(ber.getMsgPtr(), ber.getMsgPtr() + len), der) << c.file;
  }
}
