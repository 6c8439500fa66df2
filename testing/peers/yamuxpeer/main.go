// A yamux peer for tests and benchmarks: hashicorp/yamux over a gorilla
// websocket, each multiplexer write one binary message.
//
//	yamuxpeer -mode serve -target 127.0.0.1:PORT
//	    serves websockets on 127.0.0.1 (any path) as the port-owning end: every
//	    stream is joined to a new TCP connection to the target. Query keys of
//	    the upgrade: close=CODE&reason=TEXT closes the tunnel with that code
//	    after `after` milliseconds; text=1 sends a text message then; big=N
//	    sends the first N bytes the multiplexer writes as one message.
//	yamuxpeer -mode connect -url ws://... [-big N]
//	    listens on 127.0.0.1 as the connecting end: every local connection
//	    becomes one stream over the one tunnel it dials.
//
// Either way it prints "ready <host:port>" once it listens.
package main

import (
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

type wsConn struct {
	ws     *websocket.Conn
	r      io.Reader
	wmu    sync.Mutex
	big    int
	bigBuf []byte
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil {
			t, r, err := c.ws.NextReader()
			if err != nil {
				if websocket.IsCloseError(err, websocket.CloseNormalClosure, websocket.CloseGoingAway) {
					return 0, io.EOF
				}
				return 0, err
			}
			if t != websocket.BinaryMessage {
				c.ws.WriteControl(websocket.CloseMessage,
					websocket.FormatCloseMessage(websocket.CloseUnsupportedData, ""), time.Now().Add(time.Second))
				return 0, fmt.Errorf("text message")
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if c.big > 0 {
		c.bigBuf = append(c.bigBuf, p...)
		if len(c.bigBuf) >= c.big {
			c.big = 0
			buf := c.bigBuf
			c.bigBuf = nil
			if err := c.ws.WriteMessage(websocket.BinaryMessage, buf); err != nil {
				return 0, err
			}
		}
		return len(p), nil
	}
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) writeText(s string) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	c.ws.WriteMessage(websocket.TextMessage, []byte(s))
}

func (c *wsConn) closeWith(code int, reason string) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	c.ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(code, reason), time.Now().Add(time.Second))
}

func (c *wsConn) Close() error                       { return c.ws.Close() }
func (c *wsConn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *wsConn) SetDeadline(t time.Time) error      { return nil }
func (c *wsConn) SetReadDeadline(t time.Time) error  { return nil }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return nil }

func config() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	return cfg
}

// pipe joins a stream and a TCP connection, passing each clean end on as
// a half-close.
func pipe(s *yamux.Stream, c *net.TCPConn) {
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		if _, err := io.Copy(s, c); err != nil {
			s.Close()
			c.Close()
			return
		}
		s.Close()
	}()
	go func() {
		defer wg.Done()
		if _, err := io.Copy(c, s); err != nil {
			s.Close()
			c.Close()
			return
		}
		c.CloseWrite()
	}()
	wg.Wait()
	s.Close()
	c.Close()
}

var upgrader = websocket.Upgrader{ReadBufferSize: 256 << 10, WriteBufferSize: 256 << 10}

func serve(target string) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("ready %s\n", ln.Addr())
	http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		q := r.URL.Query()
		big, _ := strconv.Atoi(q.Get("big"))
		conn := &wsConn{ws: ws, big: big}
		sess, err := yamux.Server(conn, config())
		if err != nil {
			ws.Close()
			return
		}
		after, _ := strconv.Atoi(q.Get("after"))
		if code, _ := strconv.Atoi(q.Get("close")); code != 0 {
			go func() {
				time.Sleep(time.Duration(after) * time.Millisecond)
				conn.closeWith(code, q.Get("reason"))
			}()
		}
		if q.Get("text") != "" {
			go func() {
				time.Sleep(time.Duration(after) * time.Millisecond)
				conn.writeText("hello")
			}()
		}
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				sess.Close()
				return
			}
			go func() {
				c, err := net.DialTimeout("tcp", target, 5*time.Second)
				if err != nil {
					s.Close()
					return
				}
				pipe(s, c.(*net.TCPConn))
			}()
		}
	}))
}

func connect(url string, big int) {
	ws, _, err := (&websocket.Dialer{ReadBufferSize: 256 << 10, WriteBufferSize: 256 << 10}).Dial(url, nil)
	if err != nil {
		log.Fatal(err)
	}
	sess, err := yamux.Client(&wsConn{ws: ws, big: big}, config())
	if err != nil {
		log.Fatal(err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("ready %s\n", ln.Addr())
	go func() {
		<-sess.CloseChan()
		ln.Close()
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			s, err := sess.OpenStream()
			if err != nil {
				c.Close()
				return
			}
			pipe(s, c.(*net.TCPConn))
		}()
	}
}

func main() {
	mode := flag.String("mode", "serve", "serve or connect")
	target := flag.String("target", "", "where each stream goes (serve)")
	url := flag.String("url", "", "the tunnel to dial (connect)")
	big := flag.Int("big", 0, "send the first N bytes as one message (connect)")
	flag.Parse()
	log.SetFlags(0)
	if *mode == "serve" {
		serve(*target)
	} else {
		connect(*url, *big)
	}
}
