// Command entry for the h2spec conformance suite, whose stored source has
// its library packages only: runs every case against one server, as the
// suite's own command does, with the options the proxy's script uses.
package main

import (
	"flag"
	"fmt"
	"os"
	"time"

	"github.com/summerwind/h2spec"
	"github.com/summerwind/h2spec/config"
)

func main() {
	c := &config.Config{}
	flag.StringVar(&c.Host, "h", "127.0.0.1", "target host")
	flag.IntVar(&c.Port, "p", 0, "target port")
	flag.StringVar(&c.Path, "P", "/", "target path")
	timeout := flag.Int("o", 2, "seconds to wait for an answer")
	flag.IntVar(&c.MaxHeaderLen, "max-header-length", 4000, "largest header value sent")
	flag.StringVar(&c.JUnitReport, "j", "", "JUnit report file")
	flag.BoolVar(&c.Strict, "S", false, "strict mode")
	flag.BoolVar(&c.Verbose, "v", false, "verbose output")
	flag.Parse()
	c.Timeout = time.Duration(*timeout) * time.Second
	c.Sections = flag.Args()
	if c.Port == 0 {
		fmt.Fprintln(os.Stderr, "-p PORT is required")
		os.Exit(2)
	}
	success, err := h2spec.Run(c)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	if !success {
		os.Exit(1)
	}
}
