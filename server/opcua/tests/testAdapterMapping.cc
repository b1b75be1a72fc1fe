// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testAdapterMapping
#include "AdapterMapping.h"
#include "MappingOffer.h"
#include "PortCheck.h"
#include "ServerTestSupport.h"

#include "llrf/Exception.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The OPC UA login: the operator's credentials file, and the adapter's mapping that the server hands over from the
// deployment's template with the login in it; the deployment directory that a server claims; the server's certificate
// and key.

using testing::WorkingDirectory;

namespace {

  // Both names are relative, so the code under test looks for them in the current directory, where
  // each test's WorkingDirectory writes its files.
  const std::string templateFile = "tessavoServer-opcua.xml";
  const std::string mappingFile = "tessavoServer_mapping.xml";

  /** A client certificate in the templates' trust list, which a login needs. */
  void trustAClient(const WorkingDirectory& dir)
  {
    // The content is no real certificate: that logins are accepted with it shows that composing
    // the mapping asks only for a file in the list.
    dir.write("pki/trusted/client.der", "a client's certificate");
  }

  struct FreeDocument {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  };
  using Document = std::unique_ptr<xmlDoc, FreeDocument>;

  Document parseText(const std::string& text)
  {
    // The length is passed along, so the text needs no terminator, and XML_PARSE_NONET keeps the
    // parser off the network.
    Document document(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET));
    BOOST_REQUIRE(document);
    return document;
  }

  /** Sets the process's umask while this exists. */
  class Umask {
   public:
    // umask() returns the mask it replaces, which is the one that the destructor puts back.
    explicit Umask(mode_t mask) : _previous(::umask(mask)) {}
    ~Umask() { ::umask(_previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

   private:
    mode_t _previous;
  };

  /**
   * What the server does at start, and the adapter then: the mapping from the template, offered through the pipe, and
   * read with libxml2 as the adapter reads it. While it is on offer, the pipe is its owner's only, whatever the umask;
   * once read, its name is gone.
   */
  Document composeAndRead(const std::optional<tessavo::Credentials>& login)
  {
    // Composing comes before any offer, so a template that is refused throws here, with no pipe
    // made.
    tessavo::AdapterMapping mapping = tessavo::composeAdapterMapping(templateFile, login);
    // The two masks catch opposite mistakes. With 0, a mode that is too wide would show. With
    // 0277, a mode of 0600 that is merely passed to the creating call would come out as 0600 &
    // ~0277 = 0400, without the owner's write permission.
    for(const mode_t mask : {0, 0277}) {
      Umask umask(mask);
      tessavo::MappingOffer offer(mappingFile, mapping.text);
      struct stat status {};
      // lstat() looks at the name itself without opening the pipe; an open and close here would
      // use up the offer before the parser gets to it.
      BOOST_REQUIRE(::lstat(mappingFile.c_str(), &status) == 0);
      BOOST_TEST(S_ISFIFO(status.st_mode));
      BOOST_TEST((status.st_mode & 07777) == 0600u, "umask " << std::oct << mask);
      // The parser reads to the end of the pipe in this thread while the offer is alive, so the
      // text has to be written without this thread's help.
      Document document(xmlParseFile(mappingFile.c_str()));
      // The offer still exists at this point, so it is the reading that removed the name and not
      // the offer's destructor.
      BOOST_TEST(!std::filesystem::exists(std::filesystem::symlink_status(mappingFile)), "gone once opened");
      // The first round's document is dropped and the last one's returned, so this value must stay
      // the last in the list of masks. The return below the loop is there for the compiler and is
      // not reached.
      if(mask == 0277) {
        return document;
      }
    }
    return {};
  }

  // The trust list named here is the directory that trustAClient() fills; the two must change
  // together.
  const std::string secure = "<security unsecure=\"false\" certificate=\"pki/server_cert.der\" "
                             "privatekey=\"pki/server_key.der\" trustlist=\"pki/trusted\" blocklist=\"pki/blocked\" "
                             "issuerlist=\"pki/issuers\"/>";

  /** A mapping template of the adapter whose <config> holds `config` after its <server>. */
  std::string mappingTemplate(const std::string& config)
  {
    // The comment, the namespace prefix, the escaped ampersand and the process variable are
    // content that has to come through unchanged, which checkMapping() compares. The config
    // argument goes in as markup, without escaping.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!-- the deployment's settings -->\n"
           "<csa:uamapping xmlns:csa=\"https://github.com/ChimeraTK/ControlSystemAdapter-OPC-UA-Adapter\">\n"
           "  <config rootFolder=\"tessavoServer\" description=\"Rotation tables &amp; more\">\n"
           "    <server applicationName=\"tessavoServer\" port=\"16664\" logLevel=\"warning\"/>\n"
           "    " +
           config +
           "\n  </config>\n"
           "  <process_variable sourceName=\"cavity1/scale\" name=\"scale\"/>\n"
           "</csa:uamapping>\n";
  }

  // libxml2 allocates the text and leaves it to the caller, so it is copied by its size and then
  // given back with xmlFree().
  std::string dump(xmlDoc* document)
  {
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(document, &text, &size);
    std::string result(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return result;
  }

  // libxml2 keeps the prefix apart from the name, so "uamapping" matches both <csa:uamapping> and
  // a plain <uamapping>. The type is checked first because text and comment nodes have names of
  // their own.
  bool named(const xmlNode* node, const char* name)
  {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
  }

  // Goes along the siblings and down into the children of each, so the matches come in document
  // order and from all depths. Called with an element, it also looks at the siblings after it.
  void collect(xmlNode* node, const char* name, std::vector<xmlNode*>& found)
  {
    for(; node != nullptr; node = node->next) {
      if(named(node, name)) {
        found.push_back(node);
      }
      collect(node->children, name, found);
    }
  }

  /** The attribute's value as the adapter reads it: the content of its first child, which must be its only one. */
  std::string attributeAsTheAdapterReadsIt(xmlNode* element, const char* name)
  {
    const xmlAttr* attribute = xmlHasProp(element, reinterpret_cast<const xmlChar*>(name));
    BOOST_REQUIRE_MESSAGE(attribute != nullptr && attribute->children != nullptr, "no attribute " << name);
    // If the value were split over several nodes, the adapter would get only the part in the first
    // one, for example a password cut off at a special character.
    BOOST_TEST(attribute->children->next == nullptr);
    return reinterpret_cast<const char*>(attribute->children->content);
  }

  /**
   * Checks the mapping as the adapter reads it: exactly the template's content plus, with a login, one <login> in
   * <config> that gives the user name and password back unchanged, and the adapter's default variable hierarchy, stated
   * where the template has none.
   */
  void checkMapping(xmlDoc* mapping, const std::string& templateText, const std::optional<tessavo::Credentials>& login)
  {
    // The checks below take the added elements out of the document, so the caller's mapping is
    // changed afterwards and cannot be checked a second time.
    BOOST_REQUIRE(mapping != nullptr);
    std::vector<xmlNode*> logins;
    collect(xmlDocGetRootElement(mapping), "login", logins);
    // The count is required and not just tested, as logins[0] is used next. Without a login, there
    // must be no such element at all.
    BOOST_REQUIRE(logins.size() == (login ? 1u : 0u));
    if(login) {
      xmlNode* element = logins[0];
      BOOST_TEST(named(element->parent, "config"));
      BOOST_TEST(named(element->parent->parent, "uamapping"));
      BOOST_TEST(attributeAsTheAdapterReadsIt(element, "username") == login->username);
      BOOST_TEST(attributeAsTheAdapterReadsIt(element, "password") == login->password);
      // Both attributes were required by the reads above, so there is a second one whose next
      // pointer can be looked at.
      BOOST_TEST(element->properties->next->next == nullptr); // the two attributes only
      // The node has to leave the tree before it is freed, or its neighbours would still point to
      // it. Only the element goes: white space that was added around it would stay and make the
      // final comparison fail.
      xmlUnlinkNode(element);
      xmlFreeNode(element);
    }

    // The template is parsed and written out by libxml2 as well, so differences that come only
    // from the way it writes XML do not count.
    const Document expected = parseText(templateText);
    std::vector<xmlNode*> stated, hierarchies;
    collect(xmlDocGetRootElement(expected.get()), "process_variable_hierarchy", stated);
    collect(xmlDocGetRootElement(mapping), "process_variable_hierarchy", hierarchies);
    // There is exactly one in either case: the template's own, or the one added for lack of it. A
    // second one beside the template's would fail here.
    BOOST_REQUIRE(hierarchies.size() == 1u);
    // Only an added hierarchy is checked and taken out. The template's own one stays in and is
    // covered by the comparison of the whole text.
    if(stated.empty()) {
      xmlNode* hierarchy = hierarchies[0];
      BOOST_TEST(named(hierarchy->parent, "config"));
      std::vector<xmlNode*> unrolls;
      collect(hierarchy->children, "unroll", unrolls);
      BOOST_REQUIRE(unrolls.size() == 1u);
      BOOST_TEST(attributeAsTheAdapterReadsIt(unrolls[0], "pathSep") == "/");
      BOOST_TEST(reinterpret_cast<const char*>(unrolls[0]->children->content) == std::string("True"));
      xmlUnlinkNode(hierarchy);
      xmlFreeNode(hierarchy);
    }

    // With the additions gone, what is left must equal the template to the last character, its
    // comments and white space included.
    BOOST_TEST(dump(mapping) == dump(expected.get()));
  }

  /** The message of the llrf::runtime_error that `f` throws, or "accepted". */
  template <typename F>
  std::string refusal(F f)
  {
    // Only llrf::runtime_error is turned into text. An exception of another type goes on to the
    // test framework and fails the test, so the type is checked along with the message.
    try {
      f();
    } catch(const llrf::runtime_error& e) {
      return e.what();
    }
    return "accepted";
  }

  // Holds what XML treats specially: both quotes, angle brackets, "]]>" and a tab, which a parser
  // turns into a space in an attribute unless it is written as a character reference. The "&amp;"
  // at the end is part of the password and must come back as these five characters, not as "&".
  // The other letters are not ASCII.
  const tessavo::Credentials awkwardLogin{"opérateur", "p\"&<>' \tw]]>ö€&amp;"};

} // namespace

BOOST_AUTO_TEST_SUITE(credentials)

BOOST_AUTO_TEST_CASE(theTwoLinesAsWritten)
{
  // One empty line after the password is accepted, with either kind of line end; two are refused,
  // as the next test shows. In the last case, the spaces around the user name and after the
  // password belong to them and are kept.
  const struct {
    std::string what, text;
    tessavo::Credentials expected;
  } cases[] = {
      {"a final newline", "operator\nsecret\n", {"operator", "secret"}},
      {"no final newline", "operator\nsecret", {"operator", "secret"}},
      {"an empty line after them", "operator\nsecret\n\n", {"operator", "secret"}},
      {"CR LF line ends", "operator\r\nsecret\r\n", {"operator", "secret"}},
      {"CR LF, no final line end", "operator\r\nsecret", {"operator", "secret"}},
      {"CR LF and an empty line after them", "operator\r\nsecret\r\n\r\n", {"operator", "secret"}},
      {"spaces and markup kept",
       " op erator \n" + awkwardLogin.password + " \n",
       {" op erator ", awkwardLogin.password + " "}},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      // These modes differ in the owner's bits only; as none gives the group or others access, all
      // are accepted.
      for(const mode_t mode : {0600, 0400, 0700}) {
        dir.write("login", c.text, mode);
        const auto credentials = tessavo::readCredentials("login");
        BOOST_TEST(credentials.username == c.expected.username);
        BOOST_TEST(credentials.password == c.expected.password);
      }
    }
  }
}

BOOST_AUTO_TEST_CASE(refusedWithoutShowingThePassword)
{
  // These are the whole messages after the file name. As they are compared in full, a message that
  // quoted the password or a line of the file would fail.
  const std::string lines = "needs the user name on its first line and the password on its second";
  const std::string access = "holds a password, but its group or others may access it (chmod 600)";
  // The first four cases have valid content and one bit each for the group or others, so that the
  // mode alone is the reason. The rest have an accepted mode and fail by their content.
  const struct {
    std::string what, text;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"readable by the group", "operator\nsecret\n", 0640, access},
      {"readable by others", "operator\nsecret\n", 0604, access},
      {"writable by the group", "operator\nsecret\n", 0620, access},
      {"executable by others", "operator\nsecret\n", 0601, access},
      {"empty", "", 0600, lines},
      {"one line", "operator\n", 0600, lines},
      {"no user name", "\nsecret\n", 0600, lines},
      {"no password", "operator\n\n", 0600, lines},
      {"no password, CR LF", "operator\r\n\r\n", 0600, lines},
      {"a third line", "operator\nsecret\nsecret2\n", 0600, "has more than two lines"},
      {"two empty lines after them", "operator\nsecret\n\n\n", 0600, "has more than two lines"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      dir.write("login", c.text, c.mode);
      BOOST_TEST(refusal([] { tessavo::readCredentials("login"); }) == "login: " + c.message);
    }
  }

  // The cases above each had a directory of their own, which is gone by now; what follows shares
  // this new one.
  WorkingDirectory dir;
  // The end of the message is the C library's text for ENOENT, in its untranslated form.
  BOOST_TEST(refusal([] { tessavo::readCredentials("missing"); }) ==
             "missing: cannot be opened: No such file or directory");
  // The mode set below is one that a credentials file may have, whatever the umask is, so the
  // refusal can only come from the type.
  std::filesystem::create_directory("directory");
  ::chmod("directory", 0700);
  BOOST_TEST(refusal([] { tessavo::readCredentials("directory"); }) == "directory: is not a regular file");
}

BOOST_AUTO_TEST_CASE(aNamedPipeIsRefusedWithoutWaitingForAWriter)
{
  // Opening a pipe for reading waits until something writes to it: the server would hang at its start. Run in a child
  // process that ends within seconds in any case.
  WorkingDirectory dir;
  // The mode is an accepted one, so only the type is left as a reason to refuse the pipe.
  BOOST_REQUIRE(::mkfifo("login", 0600) == 0);
  const pid_t pid = ::fork();
  BOOST_REQUIRE(pid >= 0);
  if(pid == 0) {
    // The child inherits the signal handlers of the test framework. With the default action, the
    // alarm ends the child even if it hangs in open().
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(2);
    // The child reports through its exit status, as checks made in it would not reach the parent's
    // results. It leaves with _exit(), which skips the exit handlers and buffered output that it
    // shares with the parent by the fork.
    const std::string message = refusal([] { tessavo::readCredentials("login"); });
    ::_exit(message == "login: is not a regular file" ? 0 : message == "accepted" ? 2 : 1);
  }
  int status = 0;
  BOOST_REQUIRE(::waitpid(pid, &status, 0) == pid);
  BOOST_TEST(WIFEXITED(status), "the child was ended by signal " << WTERMSIG(status) << " (SIGALRM: it hung)");
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  if(WIFEXITED(status)) {
    BOOST_TEST(WEXITSTATUS(status) == 0, "1: another message, 2: accepted");
  }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(adapterMapping)

BOOST_AUTO_TEST_CASE(theTemplateWithTheLoginInItsConfig)
{
  const std::optional<tessavo::Credentials> none;
  // The last case has no <security> at all, which is accepted only because there is no login; the
  // same template with a login is refused in refusedAndNothingWritten.
  const struct {
    std::string what, config;
    std::optional<tessavo::Credentials> login;
  } cases[] = {
      {"a login", secure, awkwardLogin},
      {"a login without the unsecure attribute, which means false",
       "<security certificate=\"c.der\" privatekey=\"k.der\" trustlist=\"pki/trusted\"/>",
       tessavo::Credentials{"operator", "secret"}},
      {"no login", secure, none},
      {"no login and unencrypted endpoints too",
       "<security unsecure=\"true\" certificate=\"c.der\" privatekey=\"k.der\"/>", none},
      {"no login and no security", "", none},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      const std::string text = mappingTemplate(c.config);
      dir.write(templateFile, text);
      // Needed by the cases with a login; the others do not depend on the trust list.
      trustAClient(dir);
      const Document mapping = composeAndRead(c.login);
      checkMapping(mapping.get(), text, c.login);
    }
  }
}

BOOST_AUTO_TEST_CASE(theDeploymentsTemplateTakesALogin)
{
  WorkingDirectory dir;
  // The macro comes from the build and must be a string literal, as it is joined with the file
  // name at compile time.
  const std::string text = testing::readFile(TESSAVO_SERVER_EXAMPLE "/tessavoServer-opcua.xml");
  dir.write(templateFile, text);
  // This fills pki/trusted, so the example's trust list has to name that directory for the login
  // to be accepted.
  trustAClient(dir);
  const Document mapping = composeAndRead(awkwardLogin);
  checkMapping(mapping.get(), text, awkwardLogin);
}

BOOST_AUTO_TEST_CASE(refusedAndNothingWritten)
{
  const std::optional<tessavo::Credentials> login = tessavo::Credentials{"operator", "secret"};
  const std::optional<tessavo::Credentials> none;
  const std::string unencrypted =
      templateFile + ": a login needs encrypted endpoints only, not <security unsecure=\"true\">";
  const std::string noSecurity = templateFile + ": a login needs encrypted endpoints: <config> has no <security>";
  const std::string loginInTemplate =
      templateFile + ": holds a <login>; the login comes from the credentials file named in the configuration";
  // A <login> in the template is refused at whatever depth it stands and also when no login is
  // configured. The value of unsecure counts in all three spellings of true, and a missing
  // <config> gives the same message as a missing <security>.
  const struct {
    std::string what, text;
    std::optional<tessavo::Credentials> login;
    std::string message;
  } cases[] = {
      {"a login in the template", mappingTemplate(secure + "<login username=\"u\" password=\"p\"/>"), none,
       loginInTemplate},
      {"a login deeper in the template",
       "<uamapping><config><server port=\"16664\"><login username=\"u\" password=\"p\"/></server>" + secure +
           "</config></uamapping>",
       login, loginInTemplate},
      {"unsecure true", mappingTemplate("<security unsecure=\"true\" certificate=\"c.der\"/>"), login, unencrypted},
      {"unsecure TRUE", mappingTemplate("<security unsecure=\"TRUE\"/>"), login, unencrypted},
      {"unsecure True", mappingTemplate("<security unsecure=\"True\"/>"), login, unencrypted},
      {"no security", mappingTemplate(""), login, noSecurity},
      {"no config", "<uamapping/>", login, noSecurity},
      {"another root", "<mapping><config>" + secure + "</config></mapping>", login,
       templateFile + ": the root element is not <uamapping>"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      // No client certificate is put in the trust list here, so the cases that have a login and a
      // trust list also show that their faults are reported before the empty list is.
      dir.write(templateFile, c.text);
      BOOST_TEST(refusal([&] { composeAndRead(c.login); }) == c.message);
      // symlink_status() does not follow links, so that a link pointing nowhere would be noticed
      // as well as a pipe or a file.
      BOOST_TEST(!std::filesystem::exists(std::filesystem::symlink_status(mappingFile)));
    }
  }

  WorkingDirectory dir;
  const std::string noTemplate = refusal([&] { composeAndRead(login); });
  // Only the beginning is compared, as the reason after it is not fixed by this test; the whole
  // message is shown if the check fails.
  BOOST_TEST(noTemplate.starts_with(templateFile + ": cannot be read"), noTemplate);
  BOOST_TEST(!std::filesystem::exists(std::filesystem::symlink_status(mappingFile)));
}

BOOST_AUTO_TEST_CASE(aLoginNeedsATrustedCertificate)
{
  // With an empty trust list, the OPC UA stack accepts any client's certificate, also as the identity of a session:
  // a client would get in with a certificate of its own making and no password.
  const tessavo::Credentials login{"operator", "secret"};
  // The message quotes the trust list as the template names it, so the path here has to match the
  // one in `secure`.
  const std::string refused =
      templateFile + ": a login needs a trust list: no certificate in <security trustlist=\"pki/trusted\">, so "
                     "the server would accept any client's certificate, also in place of the password";
  WorkingDirectory dir;
  dir.write(templateFile, mappingTemplate(secure));
  BOOST_TEST(refusal([&] { composeAndRead(login); }) == refused); // no such directory
  // Creates the trust list itself along the way. It is then no longer empty, but its single entry
  // is a directory and must not count as a certificate.
  std::filesystem::create_directories("pki/trusted/a directory, not a certificate");
  BOOST_TEST(refusal([&] { composeAndRead(login); }) == refused);
  BOOST_TEST(!std::filesystem::exists(mappingFile));
  BOOST_CHECK_NO_THROW(composeAndRead(std::nullopt)); // without a login there is nothing to bypass
  // The only change since the refusals above is this file, so it is what makes the login
  // acceptable.
  trustAClient(dir);
  BOOST_CHECK_NO_THROW(composeAndRead(login));
}

BOOST_AUTO_TEST_CASE(aSecurityNamesItsCertificateAndKey)
{
  // The adapter loads both whenever there is a <security>, and crashes on a file it cannot open.
  const struct {
    std::string what, security, message;
  } cases[] = {
      {"no certificate", "<security privatekey=\"k.der\"/>",
       templateFile + ": <security> names no certificate file (attribute certificate)"},
      {"no private key", "<security certificate=\"c.der\" privatekey=\"\"/>",
       templateFile + ": <security> names no privatekey file (attribute privatekey)"},
      {"unencrypted endpoints and neither", "<security unsecure=\"true\"/>",
       templateFile + ": <security> names no certificate file (attribute certificate)"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      dir.write(templateFile, mappingTemplate(c.security));
      BOOST_TEST(refusal([] { tessavo::composeAdapterMapping(templateFile, std::nullopt); }) == c.message);
    }
  }
  WorkingDirectory dir;
  dir.write(templateFile, mappingTemplate(secure));
  const auto mapping = tessavo::composeAdapterMapping(templateFile, std::nullopt);
  BOOST_TEST(mapping.certificateFile == "pki/server_cert.der");
  BOOST_TEST(mapping.privateKeyFile == "pki/server_key.der");
  BOOST_TEST(mapping.trustListDirectory == "pki/trusted");
  dir.write(templateFile, mappingTemplate(""));
  BOOST_TEST(tessavo::composeAdapterMapping(templateFile, std::nullopt).certificateFile.empty());
}

BOOST_AUTO_TEST_CASE(anOfferThatNobodyTakesIsWithdrawn)
{
  // The server withdraws its offer when the adapter never opened the pipe; a reader that stops early must not end
  // the process with SIGPIPE. In a child process that ends within seconds in any case.
  WorkingDirectory dir;
  const pid_t pid = ::fork();
  BOOST_REQUIRE(pid >= 0);
  if(pid == 0) {
    // Undoes a handler inherited from the test framework, so that the alarm ends the child if an
    // offer's destructor waits forever.
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(5);
    {
      // The inner block ends the offer at once: its destructor has to return although no reader
      // ever opened the pipe, and to take the name away.
      tessavo::MappingOffer offer(mappingFile, "never read");
    }
    if(std::filesystem::exists(std::filesystem::symlink_status(mappingFile))) {
      ::_exit(1);
    }
    // 1 << 20 is 1048576 bytes, while a pipe on Linux holds 65536 by default. The writer therefore
    // still has text left when the reader closes its end.
    const std::string text(1 << 20, 'x'); // beyond what the pipe buffers
    {
      tessavo::MappingOffer offer(mappingFile, text);
      // Takes 16 bytes and closes, after which a further write to the pipe fails with EPIPE and
      // raises SIGPIPE unless that is prevented. The child's exit status 0 shows that it outlived
      // this.
      const int fd = ::open(mappingFile.c_str(), O_RDONLY | O_CLOEXEC);
      char start[16];
      if(fd < 0 || ::read(fd, start, sizeof start) != static_cast<ssize_t>(sizeof start)) {
        ::_exit(2);
      }
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  BOOST_REQUIRE(::waitpid(pid, &status, 0) == pid);
  BOOST_TEST(WIFEXITED(status),
             "the child was ended by signal " << WTERMSIG(status) << " (SIGALRM: it hung; SIGPIPE: the reader's end)");
  // A child ended by a signal has been reported just above and has no exit status to look at.
  if(WIFEXITED(status)) {
    BOOST_TEST(WEXITSTATUS(status) == 0, "1: the pipe stayed, 2: the text could not be read");
  }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(leftoverMapping)

BOOST_AUTO_TEST_CASE(aPipeLeftByAStartThatDiedIsRemoved)
{
  WorkingDirectory dir;
  BOOST_TEST(!tessavo::removeLeftoverMapping(mappingFile, templateFile));
  BOOST_REQUIRE(::mkfifo(mappingFile.c_str(), 0600) == 0);
  BOOST_TEST(tessavo::removeLeftoverMapping(mappingFile, templateFile));
  BOOST_TEST(!std::filesystem::exists(std::filesystem::symlink_status(mappingFile)));
}

BOOST_AUTO_TEST_CASE(anythingElseOfItsNameIsTheOperatorsAndLeftAsItIs)
{
  const std::string exists = mappingFile +
                             ": exists already; the server hands the adapter its mapping at every start "
                             "from " +
                             templateFile + ", so move its settings there and remove it";
  WorkingDirectory dir;

  // Neither removed nor followed: a link that points nowhere stays so, also one to a pipe.
  std::filesystem::create_symlink("elsewhere.xml", mappingFile);
  BOOST_TEST(refusal([] { tessavo::removeLeftoverMapping(mappingFile, templateFile); }) == exists);
  BOOST_TEST(refusal([] { tessavo::MappingOffer(mappingFile, "text"); }) == mappingFile + ": exists already");
  BOOST_TEST(!std::filesystem::exists("elsewhere.xml"));
  BOOST_REQUIRE(::mkfifo("elsewhere.xml", 0600) == 0);
  BOOST_TEST(refusal([] { tessavo::removeLeftoverMapping(mappingFile, templateFile); }) == exists);
  BOOST_TEST(std::filesystem::is_symlink(mappingFile));
  std::filesystem::remove(mappingFile);

  dir.write(mappingFile, "the operator's own settings", 0644);
  BOOST_TEST(refusal([] { tessavo::removeLeftoverMapping(mappingFile, templateFile); }) == exists);
  BOOST_TEST(refusal([] { tessavo::MappingOffer(mappingFile, "text"); }) == mappingFile + ": exists already");
  BOOST_TEST(testing::readFile(mappingFile) == "the operator's own settings");
  struct stat status {};
  BOOST_REQUIRE(::stat(mappingFile.c_str(), &status) == 0);
  BOOST_TEST((status.st_mode & 07777) == 0644u);
  std::filesystem::remove(mappingFile);

  std::filesystem::create_directory(mappingFile);
  BOOST_TEST(refusal([] { tessavo::removeLeftoverMapping(mappingFile, templateFile); }) == exists);
  BOOST_TEST(std::filesystem::is_directory(mappingFile));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(port)

BOOST_AUTO_TEST_CASE(thePortAsTheAdapterReadsIt)
{
  // 16664 is used both when the attribute is missing and when the whole <server> is.
  const struct {
    std::string what, server;
    unsigned int port;
  } cases[] = {{"given", "<server port=\"4841\"/>", 4841}, {"no port", "<server/>", 16664}, {"no <server>", "", 16664}};
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      dir.write(templateFile, "<uamapping><config>" + c.server + secure + "</config></uamapping>");
      BOOST_TEST(tessavo::composeAdapterMapping(templateFile, std::nullopt).port == c.port);
    }
  }
  // 0 and 65536 lie just outside the range. A lenient conversion would read "48 41" as 48 and
  // could wrap "-1" round to a large number. An empty attribute is refused too and does not fall
  // back to the default port.
  for(const std::string port : {"0", "65536", "48 41", "-1", ""}) {
    BOOST_TEST_CONTEXT("port '" << port << "'")
    {
      WorkingDirectory dir;
      dir.write(templateFile, "<uamapping><config><server port=\"" + port + "\"/></config></uamapping>");
      BOOST_TEST(refusal([] { tessavo::composeAdapterMapping(templateFile, std::nullopt); }) ==
                 templateFile + ": port '" + port + "' is not a port number from 1 to 65535");
    }
  }
}

BOOST_AUTO_TEST_CASE(aPortSharedByAnotherServerIsRefused)
{
  // The OPC UA stack listens with SO_REUSEPORT, which lets a second server listen on the same port unnoticed.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  BOOST_REQUIRE(listener >= 0);
  const int on = 1;
  // Two sockets can share a port only if both have this option. The listener sets it as the OPC UA
  // stack does, so a check that set it too would bind without an error and miss the listener.
  BOOST_REQUIRE(::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0);
  // The port stays 0 from the initialisation, which lets the kernel pick a free one, so the test
  // does not depend on a fixed number.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  BOOST_REQUIRE(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0);
  BOOST_REQUIRE(::listen(listener, 1) == 0);
  // Gives the port that the kernel picked, in network byte order, hence ntohs() below. `length` is
  // the room available on the way in and the size used on the way out.
  BOOST_REQUIRE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  const unsigned int port = ntohs(address.sin_port);

  // Only the beginning with the port number is compared; the reason that follows is shown if the
  // check fails.
  const std::string message = refusal([&] { tessavo::checkPortIsFree(port); });
  BOOST_TEST(message.starts_with("port " + std::to_string(port) + ": "), message);
  ::close(listener);
  // The listener never accepted a connection, so nothing lingers on the port once it is closed,
  // and the same number must now pass.
  BOOST_CHECK_NO_THROW(tessavo::checkPortIsFree(port));
}

BOOST_AUTO_TEST_SUITE_END()
