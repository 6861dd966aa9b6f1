<?php
// A CardDAV server for the sync's tests, built on the SabreDAV library of the system
// (Debian's php-sabre-dav): principals and address books in an SQLite file of the test's
// own folder, and one user.
//
//   php sabre_server.php DIR USER MODE < PASSWORD   makes DIR/dav.sqlite: the user's
//       principal and an address book "book"; DIR/settings holds the user, the password's
//       SHA-256 (never the password) and MODE ("basic" or "none").
//   php -S 127.0.0.1:PORT -t DIR sabre_server.php     serves DIR's book at
//       /addressbooks/USER/book/. With "basic" every request needs Basic authentication as
//       the user; with "none" every request is the user's.

require_once 'Sabre/autoload.php';

function OpenStore($dir) {
    $pdo = new PDO('sqlite:' . $dir . '/dav.sqlite');
    $pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
    return $pdo;
}

// Basic authentication against the one user of the settings file, or none at all.
class OneUserAuth extends Sabre\DAV\Auth\Backend\AbstractBasic {
    private $user;
    private $hash;
    private $required;

    function __construct($user, $hash, $required) {
        $this->user = $user;
        $this->hash = $hash;
        $this->required = $required;
    }

    protected function validateUserPass($username, $password) {
        return hash_equals($this->user, (string)$username) &&
               hash_equals($this->hash, hash('sha256', (string)$password));
    }

    function authenticate(Sabre\DAV\Server $server, $realm) {
        if ($this->required) return parent::authenticate($server, $realm);
        $this->currentUser = $this->user;
        return true;
    }
}

if (PHP_SAPI === 'cli') {
    if ($argc != 4) {
        fwrite(STDERR, "usage: php sabre_server.php DIR USER MODE < PASSWORD\n");
        exit(2);
    }
    list(, $dir, $user, $mode) = $argv;
    $hash = hash('sha256', stream_get_contents(STDIN));
    $pdo = OpenStore($dir);
    $pdo->exec('CREATE TABLE principals (id INTEGER PRIMARY KEY ASC, uri TEXT, email TEXT, ' .
               'displayname TEXT, vcardurl TEXT, UNIQUE(uri))');
    $pdo->exec('CREATE TABLE groupmembers (id INTEGER PRIMARY KEY ASC, principal_id INTEGER, ' .
               'member_id INTEGER, UNIQUE(principal_id, member_id))');
    $pdo->exec('CREATE TABLE addressbooks (id INTEGER PRIMARY KEY ASC, principaluri TEXT, ' .
               'displayname TEXT, uri TEXT, description TEXT, ctag INTEGER)');
    $pdo->exec('CREATE TABLE cards (id INTEGER PRIMARY KEY ASC, addressbookid INTEGER, ' .
               'carddata BLOB, uri TEXT, lastmodified INTEGER)');
    $principal = $pdo->prepare('INSERT INTO principals (uri, email, displayname) VALUES (?, ?, ?)');
    $principal->execute(array('principals/' . $user, $user . '@example.com', $user));
    $books = new Sabre\CardDAV\Backend\PDO($pdo);
    $books->createAddressBook('principals/' . $user, 'book',
                              array('{DAV:}displayname' => 'book'));
    file_put_contents($dir . '/settings', $user . "\n" . $hash . "\n" . $mode . "\n");
    chmod($dir . '/settings', 0600);
    exit(0);
}

$dir = $_SERVER['DOCUMENT_ROOT'];
list($user, $hash, $mode) = explode("\n", file_get_contents($dir . '/settings'));
$pdo = OpenStore($dir);
$principals = new Sabre\DAVACL\PrincipalBackend\PDO($pdo);
$books = new Sabre\CardDAV\Backend\PDO($pdo);
$server = new Sabre\DAV\Server(array(
    new Sabre\DAVACL\PrincipalCollection($principals),
    new Sabre\CardDAV\AddressBookRoot($principals, $books),
));
$server->setBaseUri('/');
$server->addPlugin(new Sabre\DAV\Auth\Plugin(new OneUserAuth($user, $hash, $mode === 'basic'),
                                             'CardDAV'));
$server->addPlugin(new Sabre\DAVACL\Plugin());
$server->addPlugin(new Sabre\CardDAV\Plugin());
$server->exec();
